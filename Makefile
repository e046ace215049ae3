# Convenience entry points; each is a script under scripts/.
.PHONY: run test build
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
build:
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined
	ninja -C build/dev
