/*
 * Checks JSON in both directions: the writer's escapes and number forms, Compact's rewriting of
 * text without building values, and the lenient and strict readers. Str and Dbl give one appended
 * value as a string. The surrogate test sends each input through Parse, ParseFirst and Compact,
 * since all three must agree on its value.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "common/types.h"

namespace velk::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string Dbl(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

// "<", ">", "&" and U+2028/2029 are escaped although JSON allows them raw, so the output can stand
// inside HTML or a script. Each invalid byte gives its own replacement character, so a sequence
// cut after two bytes gives two.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"h\u00e9llo \U0001F600", "\"h\u00e9llo \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},                    // truncated sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(Str(c.in), c.want) << c.in;
}

// Doubles are written with the fewest digits that read back as the same value. Plain notation
// covers 1e-6 up to below 1e21, and exponents take over outside it. JSON has no infinity, so that
// becomes null.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {123.456, "123.456"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Dbl(c.in), c.want) << c.in;

  Writer w;
  // These limits need all 64 bits; passing through a double, which holds 53, would change their
  // digits.
  w.BeginArray().Int(INT64_MAX).Int(INT64_MIN).Uint(UINT64_MAX).EndArray();
  EXPECT_EQ(w.str(), "[9223372036854775807,-9223372036854775808,18446744073709551615]");
}

// Keys come out in byte order, so "" is first and "B" precedes "a". Number spelling isn't kept:
// 1e2 becomes 100 and 1.0 becomes 1.
TEST(JsonWriter, ParsedValuesSortKeysAndKeepIntegersExact) {
  auto v = Parse(R"({"b":{"z":1,"a":[true,null,{"y":1.0,"x":"<"}]},"a":1234567890123456789,
                     "B":1e2,"":-0})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(
      Encode(*v),
      R"({"":0,"B":100,"a":1234567890123456789,"b":{"a":[true,null,{"x":"\u003c","y":1}],"z":1}})");
}

// Unset name and repo appear as null, while the unset model and provider are empty strings, so
// readers find each key in place.
TEST(JsonWriter, RecordsKeepDeclarationOrderAndWriteAbsentAsNull) {
  SessionInfo s{.ID = "s1", .Cwd = "/w", .Agent = true, .StartedAt = 7};
  EXPECT_EQ(EncodeSessionInfo(s),
            R"({"id":"s1","name":null,"cwd":"/w","model":"","provider":"","agent":true,)"
            R"("repo":null,"startedAt":7})");
  Writer w;
  w.BeginObject().Key("list").BeginArray().EndArray().Key("none").Null().EndObject();
  EXPECT_EQ(w.str(), R"({"list":[],"none":null})");
}

// Unlike Parse followed by Encode, this keeps key order and number spelling (1.0 stays 1.0); only
// whitespace and string escapes change. The 2000 open brackets must be refused without exhausting
// the stack.
TEST(JsonCompact, KeepsOrderNumbersAndEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {" { \"b\" : 1.0 , \"a\" : [ 1 , 2e5 ] } ", R"({"b":1.0,"a":[1,2e5]})"},
      {R"({"s":"<\u003c\n\"","t":"x&y"})", R"({"s":"\u003c\u003c\n\"","t":"x\u0026y"})"},
      {"\"\xff\"", R"("\ufffd")"},
      {"[]", "[]"},
      {"null", "null"},
      {"{", std::nullopt},
      {"{\"a\":}", std::nullopt},
      {"[1,]", std::nullopt},
      {"01", std::nullopt},
      {"\"a\x01\"", std::nullopt},
      {"{} x", std::nullopt},
      {"", std::nullopt},
      {std::string(2000, '['), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

// JSON.parse reads a lone surrogate escape as that code unit; in UTF-8 it becomes U+FFFD.
TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string in;      // a JSON string
    std::string mended;  // the text as MendLoneSurrogates leaves it
    std::string value;   // the string Parse reads, in UTF-8
  } cases[] = {
      {R"("\ud83d")", R"("\ufffd")", "\uFFFD"},
      {R"("\uDC00x")", R"("\ufffdx")", "\uFFFDx"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ude00\ud83d")", R"("\ufffd\ufffd")", "\uFFFD\uFFFD"},
      {R"("\ud800\u0041")", R"("\ufffd\u0041")", "\uFFFDA"},
      {R"("\\ud83d")", R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then text
      {R"("\\\ud83d")", R"("\\\ufffd")", "\\\uFFFD"},
      {R"("a\nb\u00e9")", R"("a\nb\u00e9")", "a\nb\u00e9"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    // The return value tells whether the text was changed, so a valid pair must give false.
    EXPECT_EQ(MendLoneSurrogates(text), c.in != c.mended) << c.in;
    EXPECT_EQ(text, c.mended) << c.in;
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.value) << c.in;
    // ParseFirst gets extra text after the value, which it must leave alone.
    EXPECT_EQ(ParseFirst(c.in + " x")->as_string(), c.value) << c.in;
    // Compact gives what a strict reader takes, with the same value.
    auto compact = Compact(c.in);
    ASSERT_TRUE(compact) << c.in;
    auto back = boost::json::parse(*compact);
    EXPECT_EQ(back.as_string(), c.value) << *compact;
  }
  // A message with one: parsed, and mended in place for whoever keeps the text.
  std::string msg = R"({"type":"message","text":"\ud83d"})";
  auto v = ParseMending(msg);
  ASSERT_TRUE(v);
  EXPECT_EQ(msg, R"({"type":"message","text":"\ufffd"})");
  // Text that is broken elsewhere stays refused and untouched.
  std::string broken = R"({"text":"\ud83d",})";
  EXPECT_FALSE(ParseMending(broken));
  EXPECT_EQ(broken, R"({"text":"\ud83d",})");
  // Three hex digits make a malformed escape, not a lone surrogate, so it is refused and not
  // mended.
  EXPECT_FALSE(Compact(R"("\ud83")"));
}

// The Or readers give "" or 0 for a wrong type, and also for 1.5 and for a number above INT64_MAX,
// with no rounding or wrapping. Decoding a record is stricter: unknown keys and a null name pass,
// but a wrong type refuses the whole record.
TEST(JsonRead, ZeroValueRuleAndStrictRecords) {
  auto v = Parse(R"({"type":"x","seq":1.5,"ts":"5","n":12,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(StringOr(o, "type"), "x");
  EXPECT_EQ(StringOr(o, "seq"), "");
  EXPECT_EQ(Int64Or(o, "seq"), 0);
  EXPECT_EQ(Int64Or(o, "ts"), 0);
  EXPECT_EQ(Int64Or(o, "n"), 12);
  EXPECT_EQ(Int64Or(o, "big"), 0);

  EXPECT_TRUE(DecodeSessionInfo(R"({"id":"a","name":null,"extra":[1]})"));
  EXPECT_FALSE(DecodeSessionInfo(R"({"id":"a","startedAt":"5"})"));
  EXPECT_FALSE(DecodeSessionInfo(R"({"id":"a","agent":1})"));
  EXPECT_FALSE(DecodeSessionInfo("not json"));
}

TEST(JsonRead, ParseFirstReadsOneValue) {
  // The two messages differ so that a caller can tell input that ended before a value, blanks
  // included, from a value cut off midway.
  EXPECT_EQ(ParseFirst("").error().message(), "EOF");
  EXPECT_EQ(ParseFirst("  \n").error().message(), "EOF");
  EXPECT_EQ(ParseFirst(R"({"a":)").error().message(), "unexpected EOF");
  auto v = ParseFirst(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").as_int64(), 1);
  EXPECT_FALSE(ParseFirst("x"));
}

}  // namespace
}  // namespace velk::json
