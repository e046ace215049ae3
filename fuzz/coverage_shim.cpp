// Coverage feedback for libFuzzer from code that GCC instrumented.
//
// The daemon is C++23 with std::expected, which clang 14 cannot compile against libstdc++ 12,
// so the fuzzing build uses GCC. GCC offers -fsanitize-coverage=trace-pc (one call per basic
// block) and trace-cmp (the comparison hooks libFuzzer understands as they are), but libFuzzer
// 14 no longer accepts trace-pc calls. The link redirects them here (--wrap), where each
// (previous block, block) pair bumps one of a table of 8-bit counters that libFuzzer reads as it
// reads clang's inline counters: edge coverage in the way AFL hashes it.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t counterCount = 1 << 18;
alignas(64) uint8_t counters[counterCount];
thread_local uintptr_t previous;

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + counterCount); }
} registerCounters;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ previous) & (counterCount - 1)]++;
  previous = pc >> 1;
}

// GCC also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
