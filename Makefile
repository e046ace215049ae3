# Convenience entry points; each is a script under scripts/ (bench: bench/run.sh).
.PHONY: run test build bench
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
build:
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined
	ninja -C build/dev
bench:
	bash bench/run.sh
