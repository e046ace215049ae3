// The stream assembler, the models file and the conversation file, without a network.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/conversation.h"
#include "agent/model_client.h"
#include "agent/models.h"
#include "agent/sse.h"

namespace velk::agent {
namespace {

namespace fs = std::filesystem;

// Wraps a delta as one server-sent event. The blank line at the end is what completes the event,
// so the assembler can act on it.
std::string chunk(const std::string& deltaJSON) {
  return R"(data: {"choices":[{"index":0,"delta":)" + deltaJSON + "}]}\n\n";
}

// The body mixes what a stream may hold: a comment line, a data line that is not JSON, both kinds
// of line ending, and two tool calls whose arguments arrive in turns. Fragments belong together by
// index, not by arrival: call 0 gets "{\"comm" and later "and\":\"ls\"}", with pieces of call 1 in
// between.
TEST(StreamAssembler, AssemblesTextAndSplitToolCallsFedInAnyPieces) {
  std::string body =
      ": keep-alive\n\n" + chunk(R"({"content":"Hel"})") + chunk(R"({"content":"lo"})") +
      "data: {not json\n\n" +
      chunk(
          R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"bash","arguments":"{\"comm"}}]})") +
      chunk(
          R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"read_file","arguments":""}}]})") +
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"and\":\"ls\"}"}}]})") +
      chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"path\":\"x\"}"}}]})") +
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\r\n\r\n"
      R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})"
      "\n\ndata: [DONE]\n\n";
  // Steps of 1 and 3 bytes split lines, JSON and the "\r\n\r\n" ending at awkward places; the last
  // step feeds everything at once. The outcome must not depend on how the network cut the data.
  for (size_t step : {size_t{1}, size_t{3}, body.size()}) {
    std::string streamed;
    StreamAssembler a([&](std::string_view s) { streamed.append(s); });
    for (size_t i = 0; i < body.size(); i += step)
      ASSERT_TRUE(a.Feed(std::string_view(body).substr(i, step)));
    ASSERT_TRUE(a.Finish());
    EXPECT_TRUE(a.Done() && a.Complete());
    // The callback must have passed on the same text that Text() keeps, without repeating or
    // losing a piece.
    EXPECT_EQ(streamed, "Hello");
    EXPECT_EQ(a.Text(), "Hello");
    ASSERT_EQ(a.Calls().size(), 2u);
    EXPECT_EQ(a.Calls()[0].ID, "a");
    EXPECT_EQ(a.Calls()[0].Name, "bash");
    EXPECT_EQ(a.Calls()[0].Arguments, R"({"command":"ls"})");
    EXPECT_EQ(a.Calls()[1].Arguments, R"({"path":"x"})");
    EXPECT_EQ(a.FinishReason(), "tool_calls");
    EXPECT_EQ(a.TurnUsage().Input, 7);
    EXPECT_EQ(a.TurnUsage().Output, 3);
    // The unreadable data line is counted and skipped; it does not make Feed fail or end the
    // stream.
    EXPECT_EQ(a.Malformed(), 1);
  }
}

TEST(StreamAssembler, ErrorsAndLimits) {
  StreamAssembler e([](std::string_view) {});
  // An error object inside the stream fails the Feed call itself and carries the model's own
  // message.
  auto st = e.Feed("data: {\"error\":{\"message\":\"overloaded\"}}\n\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model error: overloaded");

  // The stream ends after some text but with neither a finish reason nor [DONE]. Finish still
  // succeeds, so a caller has to ask Complete() to tell a cut answer from a whole one.
  StreamAssembler cut([](std::string_view) {});
  ASSERT_TRUE(cut.Feed(chunk(R"({"content":"par"})")));
  ASSERT_TRUE(cut.Finish());
  EXPECT_FALSE(cut.Complete());

  StreamAssembler longLine([](std::string_view) {});
  std::string big(maxEventBytes + 1, 'x');
  // There is no line end in this input: the limit has to apply to the unfinished line, or the
  // buffer would grow for as long as the peer keeps sending.
  EXPECT_FALSE(longLine.Feed("data: " + big));

  StreamAssembler many([](std::string_view) {});
  Status last;
  // Each round opens a call under a new index, one more than the limit allows. A default Status
  // counts as success, which lets the loop start, and the loop stops at the first refusal.
  for (size_t i = 0; i <= maxToolCallsPerTurn && last; ++i)
    last = many.Feed(chunk(R"({"tool_calls":[{"index":)" + std::to_string(i) +
                           R"(,"id":"c","function":{"name":"bash"}}]})"));
  EXPECT_FALSE(last);
}

TEST(Models, SelectsAndExplains) {
  // Only "hosted" names its key variable, and only model "q" states its limits, so the checks
  // below cover both given and default values. Model "r" is offered twice on purpose.
  const std::string file = R"({"default":"local/q",
    "providers":{"local":{"baseUrl":"http://127.0.0.1:8080/v1/","models":[{"id":"q","contextWindow":8192,"maxTokens":512},{"id":"r"}]},
                 "hosted":{"baseUrl":"https://api.example/v1","apiKeyEnv":"HOSTED_KEY","models":[{"id":"r"}]}}})";
  // An empty choice falls back to the file's default, "local/q", which is read as provider and
  // model. The base URL loses its trailing slash, so a path can be appended without doubling it.
  auto def = SelectModel(file, "");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Name(), "local/q");
  EXPECT_EQ(def->BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(def->APIKeyEnv, "ZAI_QUOLIX_API_KEY");
  EXPECT_EQ(def->ContextWindow, 8192);
  auto hosted = SelectModel(file, "hosted/r");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->APIKeyEnv, "HOSTED_KEY");
  EXPECT_EQ(hosted->MaxTokens, defaultMaxTokens);
  struct Case {
    std::string text, want, says;
  };
  // A bare model name works only if it is unambiguous: "r" exists under two providers, and the
  // message has to name both. The other cases check that the message points at the part of the
  // file or the choice that is wrong.
  const Case cases[] = {
      {file, "r", "offered by \"local\" and \"hosted\""},
      {file, "nope/q", "no provider \"nope\""},
      {file, "local/z", "has no model \"z\""},
      {"{", "", "not JSON"},
      {R"({"providers":{"p":{"baseUrl":"ftp://x","models":[{"id":"m"}]}}})", "",
       "must start with http"},
      {R"({"providers":{"p":{"baseUrl":"http://x","models":[{"id":"m","maxTokens":99999}]}}})", "",
       "maxTokens"},
  };
  for (const auto& c : cases) {
    auto r = SelectModel(c.text, c.want);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  // Only a count of seconds is understood, with spaces around it allowed. The date form, also
  // legal in HTTP, gives -1.
  EXPECT_EQ(detail::ParseRetryAfter(" 7 "), 7);
  EXPECT_EQ(detail::ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
  // User info and the query can carry credentials, so both are dropped from what is shown; host,
  // port and path remain.
  EXPECT_EQ(detail::ShownURL("https://user:pw@host:8443/v1/chat?key=1"),
            "https://host:8443/v1/chat");
}

class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-conv-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be a writable array and not
    // a string literal. The conversation file itself is not created here; the first Load meets a
    // missing file.
    dir_ = fs::path(::mkdtemp(tmpl));
    path_ = (dir_ / "s.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(ConversationTest, ResumesRepairsAndSetsAsideACorruptFile) {
  namespace bj = boost::json;
  {
    // The inner scope destroys this object before the test appends to the same file by hand.
    Conversation c(path_);
    c.Load();
    ASSERT_TRUE(c.Append(bj::object{{"role", "user"}, {"content", "hi"}}));
    bj::array calls{bj::object{{"id", "t1"},
                               {"type", "function"},
                               {"function", bj::object{{"name", "bash"}, {"arguments", "{}"}}}}};
    ASSERT_TRUE(
        c.Append(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  }
  // The agent died before the call's answer, and the crash cut a line short.
  { std::ofstream(path_, std::ios::app) << R"({"role":"tool","tool_call_id":"t1","cont)"; }
  Conversation c(path_);
  auto rep = c.Load();
  EXPECT_NE(rep.Problem.find("line 3 is cut short"), std::string::npos) << rep.Problem;
  // Two messages survive and the third is an answer made up for t1. Without it the history would
  // hold a tool call with no result.
  ASSERT_EQ(c.Messages().size(), 3u);
  EXPECT_EQ(c.Messages()[2].at("role").as_string(), "tool");
  EXPECT_EQ(c.Messages()[2].at("tool_call_id").as_string(), "t1");
  // The damaged file is kept under a new name next to the repaired one, so nothing is lost for a
  // later look. Exactly one copy is expected.
  size_t asides = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    asides += e.path().filename().string().starts_with("s.jsonl.corrupt-");
  EXPECT_EQ(asides, 1u);
  // A second load must find nothing to complain about: the repair, including the added answer, has
  // been written to disk and not just kept in memory.
  Conversation again(path_);
  auto rep2 = again.Load();
  EXPECT_TRUE(rep2.Problem.empty()) << rep2.Problem;
  EXPECT_EQ(rep2.Messages, 3u);
  EXPECT_EQ(detail::StateFileName("3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b"),
            "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b");
  // Characters that could form a path are replaced by an underscore and their hex code: "." gives
  // _2e and "/" gives _2f. A session identifier can then not name a file in another directory.
  EXPECT_EQ(detail::StateFileName("../x"), "_2e_2e_2fx");
}

TEST_F(ConversationTest, CompactionShortensOldOutputsThenDropsOldTurns) {
  namespace bj = boost::json;
  // Three turns with two tool outputs of 5000 bytes each make about 30000 bytes, nearly all of it
  // output, so the targets below can be reasoned about in units of one output.
  Conversation c(path_);
  std::string big(5000, 'o');
  for (int turn = 0; turn < 3; ++turn) {
    (void)c.Append(bj::object{{"role", "user"}, {"content", "turn " + std::to_string(turn)}});
    for (int k = 0; k < 2; ++k) {
      std::string id = "c" + std::to_string(turn) + std::to_string(k);
      bj::array calls{bj::object{{"id", id},
                                 {"type", "function"},
                                 {"function", bj::object{{"name", "bash"}, {"arguments", "{}"}}}}};
      (void)c.Append(
          bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
      (void)c.Append(bj::object{{"role", "tool"}, {"tool_call_id", id}, {"content", big}});
    }
  }
  size_t before = c.Bytes();
  // Shortening one output frees less than 5000 bytes, so 10000 takes at least two. That is enough
  // without dropping a turn, which must remain the second resort.
  auto rep = c.Compact(before - 10000);
  EXPECT_GE(rep.Shortened, 2u);
  EXPECT_EQ(rep.Dropped, 0u);
  EXPECT_LE(c.Bytes(), before - 10000);
  // The last two outputs stay whole and take 10000 bytes, which leaves little room for older
  // turns. Dropping turn 0 has to be enough, and a system message then stands at the front in
  // place of what went.
  rep = c.Compact(12000);
  EXPECT_GT(rep.Dropped, 0u);
  EXPECT_EQ(c.Messages()[0].at("role").as_string(), "system");
  EXPECT_EQ(c.Messages()[1].at("content").as_string(), "turn 1");  // no more than needed
  // However small the target, the latest turn stays, whole in its last two outputs.
  c.Compact(100);
  EXPECT_EQ(c.Messages()[1].at("content").as_string(), "turn 2");
  EXPECT_EQ(c.Messages().back().at("content").as_string(), big);
  // False means there was nothing to repair: compaction never parted a tool call from its answer.
  EXPECT_FALSE(c.Repair("x"));  // still consistent
  Conversation reread(path_);
  // Reading the file afresh gives the same number of messages, so compaction rewrote the file as
  // well as the memory.
  EXPECT_EQ(reread.Load().Messages, c.Messages().size());
}

}  // namespace
}  // namespace velk::agent
