# Convenience entry points; each is a script under scripts/.
.PHONY: run test build fuzz soak
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
build:
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined
	ninja -C build/dev
# Fuzz every parser of outside input for FUZZ_SECONDS each (default 60).
fuzz:
	bash scripts/fuzz.sh
# Soak an uninstrumented velkd for SOAK_SECONDS (default 600) and report its memory.
soak:
	bash tests/soak/run.sh
