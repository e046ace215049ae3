/*
 * Checks the pieces that turn agent activity into wire messages: cutting text without splitting a
 * UTF-8 sequence, encoding events as JSON, and splitting a WebSocket URL into what is dialled,
 * sent and shown. Encoded events are parsed back where only some members matter, while hello and
 * bye are compared as exact strings, so a change in member order fails there.
 */
#include "agent/event.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/config.h"

namespace velk::agent {
namespace {

// The result is a number of bytes to keep, not a string. With "ab" and a euro sign, a limit of 3
// falls inside the three-byte sequence, so the cut moves back to 2, while a limit of 5 fits all of
// it.
TEST(Utf8Cut, KeepsSequencesWhole) {
  struct Case {
    std::string text;
    size_t limit;
    size_t want;
  };
  const std::string e = "\xc3\xa9";         // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";  // €, 3 bytes
  const Case cases[] = {
      {"abc", 10, 3},
      {"ab" + e, 10, 4},
      {"ab" + e.substr(0, 1), 10, 2},  // a sequence still arriving is held back
      {"ab" + euro.substr(0, 2), 10, 2},
      {"ab" + euro, 3, 2},  // cut before, not inside, the sequence
      {"ab" + euro, 5, 5},
      {"ab\x80", 10, 3},  // not UTF-8 at all: kept, the writer replaces it
      {"\x80\x80\x80\x80", 10, 4},
      {"abcdef", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utf8Cut(c.text, c.limit), c.want);
  }
}

TEST(Events, LongTextsAreCutAndMarked) {
  // Ten bytes too many: the encoder cuts to exactly maxTextBytes and adds the truncated member.
  std::string big(maxTextBytes + 10, 'x');
  auto v = boost::json::parse(Encode(UserMessage(big, "p1", 1), "s", 1)).as_object();
  EXPECT_EQ(v.at("text").as_string().size(), maxTextBytes);
  EXPECT_EQ(v.at("truncated"), true);
  EXPECT_EQ(v.at("promptId"), "p1");

  // Members that say nothing are left out instead of written as false or empty, so a reader has to
  // test for their presence.
  auto small = boost::json::parse(Encode(UserMessage("hi", "", 1), "s", 1)).as_object();
  EXPECT_FALSE(small.contains("truncated"));
  EXPECT_FALSE(small.contains("promptId"));
}

TEST(Events, WorstCaseEscapingStaysUnderTheFrameLimit) {
  // This is the worst growth JSON escaping gives: one byte becomes six. The envelope and six times
  // maxTextBytes must together stay below 1 MiB, so raising maxTextBytes can break this test.
  std::string controls(maxTextBytes, '\x01');  // each becomes \u0001
  EXPECT_LT(Encode(UserMessage(controls, "p", 1), "s", 1).size(), size_t{1} << 20);
}

TEST(Events, HelloAndBye) {
  // Name and repo are left unset here and must appear as null, not vanish. Both messages carry seq
  // 0, since they stand outside the event numbering.
  SessionInfo info{
      .ID = "s1", .Cwd = "/w", .Model = "m", .Provider = "p", .Agent = true, .StartedAt = 5};
  EXPECT_EQ(EncodeHello(info, 9),
            R"({"v":1,"type":"hello","sessionId":"s1","seq":0,"ts":9,"session":{"id":"s1",)"
            R"("name":null,"cwd":"/w","model":"m","provider":"p","agent":true,"repo":null,)"
            R"("startedAt":5}})");
  EXPECT_EQ(EncodeBye("s1", 9), R"({"v":1,"type":"bye","sessionId":"s1","seq":0,"ts":9})");
}

TEST(ParseURL, AcceptsWebSocketURLs) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
    const char* shown;
  };
  // Without a port, 80 is used for connecting but the host header stays bare. IPv6 brackets are
  // dropped from the host to connect to and kept in the header, and an empty path becomes "/".
  const Case cases[] = {
      {"ws://velk:8686/agent/ws", "velk", "8686", "velk:8686", "/agent/ws",
       "ws://velk:8686/agent/ws"},
      {"ws://127.0.0.1/agent/ws", "127.0.0.1", "80", "127.0.0.1", "/agent/ws",
       "ws://127.0.0.1/agent/ws"},
      {"ws://[::1]:9/x", "::1", "9", "[::1]:9", "/x", "ws://[::1]:9/x"},
      // The query is sent but never shown: it may hold a token.
      {"ws://h:1/agent/ws?token=secret", "h", "1", "h:1", "/agent/ws?token=secret",
       "ws://h:1/agent/ws"},
      {"ws://h:1", "h", "1", "h:1", "/", "ws://h:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseURL(c.url);
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->Host, c.host);
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->HostHeader, c.hostHeader);
    EXPECT_EQ(ep->Target, c.target);
    EXPECT_EQ(ep->Shown, c.shown);
  }
}

// TLS and other schemes, user info, an empty host and a fragment are errors, not parts that get
// dropped in silence.
TEST(ParseURL, RefusesWhatItCannotServe) {
  for (const char* url : {"wss://h/agent/ws", "http://h/", "ws://user:pw@h/", "ws:///x",
                          "ws://h/#frag", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(ParseURL(url));
  }
}

}  // namespace
}  // namespace velk::agent
