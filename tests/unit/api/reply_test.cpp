#include "api/reply.h"

#include <string>

#include <gtest/gtest.h>

namespace velk {
namespace {

// The events page copies the members of a stored payload that the writer would write as they
// stand; whatever the payload, the bytes must be those of parsing it whole.
TEST(EventObjectTest, CopyingWritesWhatParsingWrites) {
  const std::string payloads[] = {
      // Copied as they stand.
      R"({"sentUs":17,"seq":9,"sessionId":"x","ts":3,"type":"m","v":1,"role":"a","text":"abc"})",
      R"({})",
      R"( { "b" : 1 , "a" : true , "c" : null , "d" : false , "" : "e" } )",
      R"({"n":-12,"z":0,"big":123456789012345678})",
      // Parsed member by member.
      R"({"z":{"b":[1,2,{"y":1,"x":2}],"a":"q"},"a":[]})",
      R"({"s":"caf\u00e9","t":"<b>&amp;</b>","u":"tab\there","w":"\/","x":"é","y":"\ud800"})",
      R"({"d":1.50,"e":1e3,"f":-0,"g":1234567890123456789012,"h":0.1})",
      "{\"bad\":\"\xff\xfe\"}",
      // Left to the parser as a whole.
      R"({"a":1,"a":2})",
      R"({"k\u0065y":1,"key":2})",
      R"({"é":1})",
      R"([1,2])",
      R"("text")",
      "",
      R"({"a":1,})",
      R"({"a":01})",
      R"({"a":1} x)",
      R"({"a":[1,2})",
      R"({"a":"unterminated})",
      R"({"a":+1})",
      R"({"a":nul})",
      "{\"a\":\"line\nbreak\"}",
      std::string(950, '[') + std::string(950, ']'),
      "{\"a\":" + std::string(950, '[') + std::string(950, ']') + "}",
      "{\"a\":" + std::string(990, '[') + std::string(990, ']') + "}",
  };
  for (const auto& payload : payloads) {
    EventView e{
        .SessionID = "s-1", .Seq = 42, .TS = 1700000000000, .Type = "msg", .Payload = payload};
    json::Writer copied, parsed;
    detail::writeEventObject(copied, e);
    detail::writeEventObjectParsed(parsed, e);
    EXPECT_EQ(copied.str(), parsed.str()) << payload;
  }
}

TEST(EventObjectTest, EnvelopeMembersComeFromTheRecordInKeyOrder) {
  EventView e{.SessionID = "s-1",
              .Seq = 42,
              .TS = 7,
              .Type = "msg",
              .Payload = R"({"type":"other","seq":1,"w":2,"a":"x","u":3})"};
  json::Writer w;
  detail::writeEventObject(w, e);
  EXPECT_EQ(w.str(),
            R"({"a":"x","seq":42,"sessionId":"s-1","ts":7,"type":"msg","u":3,"v":1,"w":2})");
}

}  // namespace
}  // namespace velk
