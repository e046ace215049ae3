#!/usr/bin/env bash
# make soak: builds an uninstrumented velkd (build/release) and soaks it for SOAK_SECONDS
# (default 600) with agents, browsers, prompts, history reads and reconnects (tests/soak/soak.py).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/deps.sh
build=${VELK_SOAK_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_TESTS=OFF >/dev/null
ninja -C "$build" velkd >/dev/null
exec /usr/bin/python3 tests/soak/soak.py --velkd "$PWD/$build/daemon/main/velkd" \
  --seconds "${SOAK_SECONDS:-600}" ${SOAK_ARGS:-}
