#!/usr/bin/env bash
# Builds the fuzz targets for libFuzzer in build/fuzz (GCC with coverage instrumentation,
# AddressSanitizer and UndefinedBehaviorSanitizer; fuzz/coverage_shim.cpp says why GCC) and runs
# each for FUZZ_SECONDS (default 60), FUZZ_JOBS targets at a time (default: half the cores).
# A target starts from its seed corpus, fuzz/corpus/<name>/, and keeps what it finds in
# build/fuzz/corpus/<name>/; its log is build/fuzz/logs/<name>.log and a crashing input lands in
# build/fuzz/artifacts/. Prints the executions per target; fails when any target crashed.
#   FUZZ_TARGETS="router json_writer" picks targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=build/fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
read -r -a targets <<<"${FUZZ_TARGETS:-$(ls fuzz/corpus | tr '\n' ' ')}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_SANITIZE=address,undefined -DVELK_FUZZ=ON -DVELK_TESTS=OFF >/dev/null
mkdir -p "$build/logs" "$build/artifacts"
if ! ninja -C "$build" "${targets[@]/#/fuzz_}" >"$build/logs/build.log" 2>&1; then
  tail -50 "$build/logs/build.log" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
  local t=$1
  mkdir -p "$build/corpus/$t"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
       -rss_limit_mb=4096 -artifact_prefix="$build/artifacts/$t-" \
       "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    echo "$t ok"
  else
    echo "$t CRASHED"
  fi
}
export -f run
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}' >"$build/logs/status"

status=0
printf '%-14s %12s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=$(grep "^$t " "$build/logs/status" | cut -d' ' -f2)
  [[ $result == ok ]] || status=1
  printf '%-14s %12s %10s %8s  %s\n' "$t" "${runs:--}" "${rate:--}" \
    "$(ls "$build/corpus/$t" | wc -l)" "$result"
done
if [[ $status -ne 0 ]]; then
  echo "fuzz: crashes in $build/artifacts (logs in $build/logs)" >&2
fi
exit $status
