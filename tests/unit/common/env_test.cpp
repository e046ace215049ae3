/*
 * Checks small shared helpers: trimming, environment lookup with a default, string comparison,
 * UUIDs, durations and log entries. Only the environment test touches process-wide state, and it
 * unsets its variable on the way.
 */
#include "common/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "common/log.h"
#include "common/uuid.h"

namespace velk {
namespace {

// Trimming goes by whole code points, so multi-byte spaces such as U+3000 are removed as well.
TEST(Env, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000tok\u2029"), "tok");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");  // invalid bytes are content
  EXPECT_EQ(TrimSpace("   "), "");
}

// The value is trimmed first, so a variable holding only blanks counts as unset.
TEST(Env, EnvOrFallsBackOnBlank) {
  ::setenv("VELK_TEST_ENV", "  /x/y  ", 1);
  EXPECT_EQ(envOr("VELK_TEST_ENV", "d"), "/x/y");
  ::setenv("VELK_TEST_ENV", " \t ", 1);
  EXPECT_EQ(envOr("VELK_TEST_ENV", "d"), "d");
  ::unsetenv("VELK_TEST_ENV");
  EXPECT_EQ(envOr("VELK_TEST_ENV", "d"), "d");
}

TEST(Env, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret1"));
}

TEST(Uuid, VersionFourForm) {
  // The fixed "4" is the version digit, and [89ab] holds the two variant bits.
  static const std::regex form(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = newUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Units may be chained, as in 1h30m = 3'600'000 + 1'800'000 ms. The last row is about 1.0e18 ms,
// which still fits 64 bits, so it is the limit that refuses it and not an overflow.
TEST(Env, ParseDuration) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  } cases[] = {
      {"90s", milliseconds(90'000)},
      {"30m", milliseconds(1'800'000)},
      {"1h30m", milliseconds(5'400'000)},
      {"1.5h", milliseconds(5'400'000)},
      {"250ms", milliseconds(250)},
      {"0s", milliseconds(0)},
      {"", std::nullopt},
      {"10", std::nullopt},  // a number needs its unit
      {"-5s", std::nullopt},
      {"5 s", std::nullopt},
      {"720h", milliseconds(2'592'000'000)},
      {"30d", milliseconds(2'592'000'000)},
      {"1..5s", std::nullopt},
      {"s", std::nullopt},
      {"-1h", std::nullopt},
      {"1 h", std::nullopt},
      {"1w", std::nullopt},
      {"99999999999999999999999h", std::nullopt},
      {"11574074075d", std::nullopt},  // just over maxDuration
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(Log, EntryFormat) {
  std::string e = detail::FormatLogEntry("hello", 0);
  EXPECT_TRUE(std::regex_match(e, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)")))
      << e;
  // A message that already ends in a newline must not get a second one.
  EXPECT_EQ(detail::FormatLogEntry("line\n", 0).find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace velk
