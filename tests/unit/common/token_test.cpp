/*
 * Checks the base64 encodings and the session tokens that use them. A token is "v1", a session ID
 * and a MAC keyed by the daemon token, joined by dots. SessionToken makes one, and SessionOfToken
 * gives the ID back or nullopt. The tests pin a known token, read it back, then alter good tokens
 * piece by piece and expect each to be refused.
 */
#include "common/token.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/encoding.h"

namespace velk {
namespace {

TEST(Encoding, Base64AndBase64URL) {
  struct Case {
    std::string in, std, url;
  };
  // The inputs "f" to "foobar" run through each padding length. The last two rows reach the
  // characters in which the alphabets differ: fb ef be splits into four groups of value 62, "++++"
  // or "----". The explicit length 3 keeps the trailing zero byte, which a C string would drop.
  Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A", "__4A"},
      {"\xfb\xef\xbe", "++++", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.std) << c.in;
    EXPECT_EQ(base64url(c.in), c.url) << c.in;
    EXPECT_EQ(base64Decode(c.std), c.in) << c.std;
  }
  // Padding may be left out; anything that no encoding gives is refused.
  EXPECT_EQ(base64Decode("Zm8"), "fo");
  for (std::string_view bad : {"Zm9v!", "Z", "Zm9vY", "Zm 8=", "Zm8===", "__4A"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

constexpr std::string_view key = "daemon-secret";
constexpr std::string_view sid = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b";

TEST(SessionToken, KnownValueAndRoundTrip) {
  // openssl dgst -sha256 -hmac daemon-secret -binary <<<"agent-session:<sid>" (no newline),
  // base64url without padding.
  std::string token = SessionToken(key, sid);
  EXPECT_EQ(token,
            "v1.3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b.xXmBTVdSLCzPrIYXmkYoj7xZ-VJmaQZJFFL0gs0TwpI");
  EXPECT_EQ(SessionOfToken(key, token), std::string(sid));
  // The daemon token's surrounding white space does not count, as in every comparison.
  EXPECT_EQ(SessionToken(" daemon-secret\n", sid), token);
  EXPECT_EQ(SessionOfToken("\tdaemon-secret ", token), std::string(sid));
  EXPECT_EQ(token.find(key), std::string::npos);
}

TEST(SessionToken, RefusesWhatItDidNotMake) {
  std::string good = SessionToken(key, sid);
  std::string other = SessionToken(key, "other-session");
  // The MAC alphabet has no dot, so the last dot marks where the MAC starts.
  std::string mac = good.substr(good.rfind('.') + 1);
  std::string flipped = good;
  // The known token ends in I, value 8; A is value 0, so exactly one bit changes.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::pair<std::string, std::string> cases[] = {
      {"another daemon token", SessionToken("another-secret", sid)},
      {"one MAC bit off", flipped},
      {"MAC cut short", good.substr(0, good.size() - 1)},
      {"MAC one longer", good + "A"},
      {"MAC of another session",
       "v1." + std::string(sid) + "." + other.substr(other.rfind('.') + 1)},
      {"other version", "v2" + good.substr(2)},
      {"no version", good.substr(3)},
      {"no session", "v1.." + mac},
      {"no MAC", "v1." + std::string(sid)},
      {"empty MAC", "v1." + std::string(sid) + "."},
      {"the daemon token", std::string(key)},
      {"empty", ""},
      {"id with a dot", SessionToken(key, "a.b")},
      {"id with a blank", SessionToken(key, "a b")},
      {"id too long", SessionToken(key, std::string(maxTokenSessionID + 1, 'a'))},
  };
  for (const auto& [what, token] : cases) {
    EXPECT_EQ(SessionOfToken(key, token), std::nullopt) << what << ": " << token;
  }
  // The limit is inclusive: an ID of maxTokenSessionID characters passes, one more is refused
  // above.
  EXPECT_EQ(SessionOfToken(key, SessionToken(key, std::string(maxTokenSessionID, 'a'))),
            std::string(maxTokenSessionID, 'a'));
  // A daemon token of blanks authenticates nothing, also not a token made from it.
  EXPECT_EQ(SessionOfToken("  ", SessionToken("  ", sid)), std::nullopt);
  EXPECT_EQ(SessionOfToken("", SessionToken("", sid)), std::nullopt);
}

}  // namespace
}  // namespace velk
