#!/usr/bin/env bash
# Installs what is missing, builds velk with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test: first the concurrent parts under ThreadSanitizer (build/tsan: the unit tests of
# the hub, the store, the spawn jobs and the Engine client, and the black-box tests of agents,
# browsers, spawns and faults against a TSan velkd), then the web UI's unit and browser tests (npm), then the unit
# tests and the fuzz targets' seed corpora (ctest) and the black-box tests of the binary (pytest)
# against the ASan velkd. Any sanitizer report, in a test binary or in velkd, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=${VELK_TEST_BUILD:-build/asan}
tsan=${VELK_TSAN_BUILD:-build/tsan}
jobs=${VELK_TEST_JOBS:-$(nproc)}
# VELK_NINJA_JOBS caps the compilers at once (each takes up to 1 GiB), for a machine shared by
# several builds; unset, ninja picks its own number.
ninja=(ninja ${VELK_NINJA_JOBS:+-j "$VELK_NINJA_JOBS"})
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=address,undefined >/dev/null
"${ninja[@]}" -C "$build"
# -Wno-tsan: GCC warns at every use of a standalone fence, which TSan does not model;
# scripts/tsan.supp covers the one place where that matters.
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=thread \
  -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
"${ninja[@]}" -C "$tsan" velkd hub_test store_test jobs_test docker_engine_test
# The release build goes into the container images the deployment test builds; made here, before
# the tests run side by side, so that no test waits for a compiler.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
"${ninja[@]}" -C build/release velkd velk-agent

status=0
# What failed, said again at the end: a long run's output may be read from its tail only.
failed=()

# ---- ThreadSanitizer ----
# Without address-space randomisation: GCC 12's TSan runtime cannot place its shadow memory in
# every layout a kernel may choose.
norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" true 2>/dev/null || norandom=()
tsan_options="second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
mkdir -p "$tsan/logs"
for t in hub/hub_test store/store_test docker/jobs_test \
  "docker/docker_engine_test --gtest_filter=-*Real*"; do
  read -r -a cmd <<<"$t"
  name=$(basename "${cmd[0]}")
  log="$tsan/logs/$name.log"
  if TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:$tsan_options} \
       "${norandom[@]}" "$tsan/tests/unit/${cmd[0]}" "${cmd[@]:1}" >"$log" 2>&1; then
    echo "tsan: $name: $(grep -E '^\[  PASSED  \]' "$log")"
  else
    tail -60 "$log"
    echo "tsan: $name FAILED (log: $log)"
    failed+=("tsan: $name (log: $log)")
    status=1
  fi
done
# velkd goes on after a report; the fixtures fail the test whose daemon logged one.
tsan_blackbox="$tsan/logs/blackbox.log"
if ! TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:$tsan_options} VELKD="$PWD/$tsan/daemon/main/velkd" \
  "${norandom[@]}" /usr/bin/python3 -m pytest tests/blackbox/test_agent.py \
  tests/blackbox/test_browser.py tests/blackbox/test_spawn.py tests/blackbox/test_faults.py \
  -q -n "$jobs" --dist loadgroup -p no:cacheprovider 2>&1 | tee "$tsan_blackbox"; then
  failed+=("tsan: black-box tests (log: $tsan_blackbox):" "$(grep -E '^(FAILED|ERROR) ' "$tsan_blackbox" || true)")
  status=1
fi

# ---- AddressSanitizer and UndefinedBehaviorSanitizer: everything ----
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export VELKD="$PWD/$build/daemon/main/velkd"

# The web UI before ctest and pytest, so that their summaries stay the last lines of the output.
# Its browser tests drive the velkd just built.
echo "web: npm ci, unit tests, browser tests against $VELKD"
mkdir -p "$build/logs"
web_log="$build/logs/web.log"
if ! (cd web && npm ci --no-audit --no-fund && npm test && VELKD="$VELKD" npm run e2e) 2>&1 |
  tee "$web_log"; then
  echo "web: FAILED"
  # Vitest and Playwright mark a failing test with a cross.
  failed+=("web (log: $web_log):" "$(grep -E '×|✘' "$web_log" || true)")
  status=1
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" ||
  { failed+=("ctest"); status=1; }
# Black-box tests are independent of each other; run them side by side.
/usr/bin/python3 -m pytest tests/blackbox -q -n "$jobs" --dist loadgroup -p no:cacheprovider ||
  { failed+=("black-box tests"); status=1; }
if ((${#failed[@]})); then
  printf 'test: FAILED:\n'
  printf '  %s\n' "${failed[@]}"
fi
exit $status
