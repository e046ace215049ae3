#!/usr/bin/env bash
# make bench: builds a release velkd and velk-bench (build/release, no sanitizers), then runs
# every scenario; velk-bench starts its own velkd on loopback with a fresh database in a
# temporary directory and stops it again. Arguments go to velk-bench (e.g. --smoke).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_SANITIZE= -DVELK_TESTS=OFF >/dev/null
ninja -C "$build" velkd velk-bench

# 10,000 browser connections: as many descriptors in velk-bench and in the daemon it starts.
ulimit -n "$(ulimit -Hn)"
exec "$build/bench/velk-bench" --velkd "$build/daemon/main/velkd" "$@"
