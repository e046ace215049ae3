#!/usr/bin/env bash
# Installs what is missing, builds velk with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test: the web UI's unit and browser tests (npm), the unit tests (ctest) and the
# black-box tests of the binary (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${VELK_TEST_BUILD:-build/asan}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=address,undefined >/dev/null
ninja -C "$build"

# The release build goes into the container images the deployment test builds; made here, before
# the tests run side by side, so that no test waits for a compiler.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
ninja -C build/release velkd velk-agent

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VELKD="$PWD/$build/daemon/main/velkd"

status=0
# The web UI first, so that the summaries of ctest and pytest stay the last lines of the output.
# Its browser tests drive the velkd just built.
echo "web: npm ci, unit tests, browser tests against $VELKD"
(cd web && npm ci --no-audit --no-fund && npm test && VELKD="$VELKD" npm run e2e) || { echo "web: FAILED"; status=1; }
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" || status=1
# Black-box tests are independent of each other; run them side by side.
/usr/bin/python3 -m pytest tests/blackbox -q -n "$jobs" --dist loadgroup -p no:cacheprovider || status=1
exit $status
