# Convenience entry points; each runs a script of the repository.
.PHONY: run test build
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
build:
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined
	ninja -C build/dev

# The worker image: its build context assembled in build/worker from a release build of
# velk-agent, then built as velk-worker:latest by the Docker Engine the docker CLI talks to.
.PHONY: worker-image
worker-image:
	bash worker/assemble.sh build/worker
	docker build -t velk-worker:latest -f build/worker/docker/worker.Dockerfile build/worker

# The daemon's image: its build context assembled in build/image from a release build of velkd
# and velk-agent, this machine's git, libraries and certificates, and the web UI, then built as
# velk:latest (FROM scratch, nothing downloaded) by the Docker Engine the docker CLI talks to.
.PHONY: image
image:
	bash deploy/assemble.sh build/image
	docker build -t velk:latest -f build/image/Dockerfile build/image

.PHONY: fuzz soak
# Fuzz every parser of outside input for FUZZ_SECONDS each (default 60).
fuzz:
	bash scripts/fuzz.sh
# Soak an uninstrumented velkd for SOAK_SECONDS (default 600) and report its memory.
soak:
	bash tests/soak/run.sh

.PHONY: bench
# Measure the hot path against this machine's own ceiling; prints one table.
bench:
	bash bench/run.sh
