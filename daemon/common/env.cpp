#include "common/env.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/text.h"

namespace velk {

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the last rune ending at s.size(), 0 when invalid.
size_t LastRune(std::string_view s, uint32_t& r) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, at most 4 bytes, the longest
  // UTF-8 sequence.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    size_t start = s.size() - n;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;
    // The decoded length must reach the end exactly: for C3 A9 80 the lead byte is found at n = 3
    // but its character takes 2 bytes, so the result is 0 and trimming stops.
    return DecodeUtf8(s, start, r) == n ? n : 0;
  }
  return 0;
}

std::string& tokenStorage() {
  static std::string token;
  return token;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  uint32_t r = 0;
  while (!s.empty()) {
    size_t n = DecodeUtf8(s, 0, r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = LastRune(s, r);
    if (n == 0 || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string envOr(const char* key, std::string_view def) {
  const char* v = std::getenv(key);
  std::string_view t = v ? TrimSpace(v) : std::string_view();
  // def is returned as given, untrimmed; the copy detaches the result from the environment's
  // memory.
  return std::string(t.empty() ? def : t);
}

const std::string& daemonToken() {
  return tokenStorage();
}
void SetDaemonToken(std::string token) {
  tokenStorage() = std::move(token);
}

unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the fallback then applies,
  // with max because hardware_concurrency may return 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference; only unequal lengths
  // return early.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc = acc | (static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]));
  }
  return acc == 0;
}

// Sums number and unit pairs in milliseconds: "1h30m" is 3,600,000 + 1,800,000 = 5,400,000. Units
// may repeat and come in any order.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Whole milliseconds are exact in a double far beyond maxDuration, so summing in double and
  // checking against the cap after each part cannot let an overflow through.
  const double cap = static_cast<double>(maxDuration.count());
  double total = 0;
  while (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && ((s[digits] >= '0' && s[digits] <= '9') || s[digits] == '.'))
      ++digits;
    // A sign, a blank or a missing number gives zero digits and ends here.
    if (digits == 0 || digits > maxDurationDigits) return std::nullopt;
    std::string number(s.substr(0, digits));
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    double value = std::strtod(number.c_str(), nullptr);
    s.remove_prefix(digits);
    double unit = 0;
    // "ms" must be tested before "m", or "250ms" would be read as 250 minutes and then fail on the
    // leftover "s".
    if (s.starts_with("ms")) {
      unit = 1, s.remove_prefix(2);
    } else if (s.starts_with("s")) {
      unit = 1000, s.remove_prefix(1);
    } else if (s.starts_with("m")) {
      unit = 60'000, s.remove_prefix(1);
    } else if (s.starts_with("h")) {
      unit = 3'600'000, s.remove_prefix(1);
    } else if (s.starts_with("d")) {
      unit = 86'400'000, s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += value * unit;
    if (total > cap) return std::nullopt;
  }
  // Fractions of a millisecond are cut off, so "0.5ms" gives 0.
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

}  // namespace velk
