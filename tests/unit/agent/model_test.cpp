// The stream assembler, the models file and the conversation file, without a network.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/conversation.h"
#include "agent/model_client.h"
#include "agent/model_run.h"
#include "agent/models.h"
#include "agent/sse.h"

namespace velk::agent {
namespace {

namespace fs = std::filesystem;

// Covers the path of a model's turn: server events become text, reasoning and tool calls, a models
// file yields the model to ask, and a conversation file keeps the messages within a size budget.
// The assembler tests build bodies from chunk, which wraps a delta in one "data:" event closed by
// a blank line, and feed them in pieces of several sizes to show that the cuts do not matter. The
// conversation tests append messages, shrink or damage the file, then load it again to compare
// disk with memory. Small parsing helpers are checked next to the feature that uses them.
std::string chunk(const std::string& deltaJSON) {
  return R"(data: {"choices":[{"index":0,"delta":)" + deltaJSON + "}]}\n\n";
}

// Fragments of a call are joined by index, even when two calls interleave: index 0 gets {"comm and
// then and":"ls"}, with the start of index 1 in between. The body also mixes a comment line, a
// broken event and both kinds of line ending.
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
  // Steps of 1 and 3 bytes cut inside lines, JSON strings and the \r\n pairs; the last step
  // delivers the body in one read.
  for (size_t step : {size_t{1}, size_t{3}, body.size()}) {
    std::string streamed;
    StreamAssembler a([&](std::string_view s) { streamed.append(s); });
    // substr shortens the last piece by itself when the step does not divide the body evenly.
    for (size_t i = 0; i < body.size(); i += step)
      ASSERT_TRUE(a.Feed(std::string_view(body).substr(i, step)));
    ASSERT_TRUE(a.Finish());
    EXPECT_TRUE(a.Done() && a.Complete());
    EXPECT_EQ(streamed, "Hello");
    EXPECT_EQ(a.Text(), "Hello");
    ASSERT_EQ(a.Calls().size(), 2u);
    EXPECT_EQ(a.Calls()[0].ID, "a");
    EXPECT_EQ(a.Calls()[0].Name, "bash");
    EXPECT_EQ(a.Calls()[0].Arguments, R"({"command":"ls"})");
    EXPECT_EQ(a.Calls()[1].Arguments, R"({"path":"x"})");
    EXPECT_EQ(a.FinishReason(), "tool_calls");
    // The usage arrives after the finish reason, in an event whose choices array is empty, so that
    // event must still be read.
    EXPECT_EQ(a.TurnUsage().Input, 7);
    EXPECT_EQ(a.TurnUsage().Output, 3);
    // The event with broken JSON is counted and skipped without failing the stream; the keep-alive
    // comment is not counted.
    EXPECT_EQ(a.Malformed(), 1);
  }
}

TEST(StreamAssembler, ErrorsAndLimits) {
  StreamAssembler e([](std::string_view) {});
  // The error event fails the Feed that completes it, without waiting for Finish.
  auto st = e.Feed("data: {\"error\":{\"message\":\"overloaded\"}}\n\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the model server sent an error: overloaded");

  // A body that just stops, with neither a finish reason nor [DONE], is no error for Finish.
  // Complete is what tells such a cut answer from a whole one.
  StreamAssembler cut([](std::string_view) {});
  ASSERT_TRUE(cut.Feed(chunk(R"({"content":"par"})")));
  ASSERT_TRUE(cut.Finish());
  EXPECT_FALSE(cut.Complete());

  StreamAssembler longLine([](std::string_view) {});
  // One byte over the limit and with no newline, so the refusal has to come while the line is
  // still open, not when it ends.
  std::string big(maxEventBytes + 1, 'x');
  EXPECT_FALSE(longLine.Feed("data: " + big));

  StreamAssembler many([](std::string_view) {});
  Status last;
  // Each round opens a call under a new index, one more than allowed in all. A default Status
  // counts as success, so the loop runs until the first refusal, and the status left at the end
  // must be that failure.
  for (size_t i = 0; i <= maxToolCallsPerTurn && last; ++i)
    last = many.Feed(chunk(R"({"tool_calls":[{"index":)" + std::to_string(i) +
                           R"(,"id":"c","function":{"name":"bash"}}]})"));
  EXPECT_FALSE(last);
}

// What servers send beyond the plain form, each body fed whole and cut into pieces of 1 and 3
// bytes: the turn must come out the same however it is cut.
TEST(StreamAssembler, ServersVariants) {
  auto tc = [](const std::string& calls) { return chunk(R"({"tool_calls":)" + calls + "}"); };
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    std::string name, body;
    // The last of these is the delta key the reasoning came under. It stays empty when the
    // reasoning was taken from <think> tags in the content.
    std::string text, reasoning, field;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
    std::string error;                                       // a part of the error
  };
  // A new id under a repeated index starts a new call, so two calls both numbered 0 stay apart,
  // while a blank name in a later delta does not wipe out "bash". Reasoning sent in two fields at
  // once counts once. Tags may be split between deltas: "<thi" and "nk>" still open the reasoning,
  // and "<tool_" is held back until the next delta shows that it begins a call. Error cases list
  // the text expected from before the error.
  const Case cases[] = {
      {"the name and id in every delta",
       tc(R"([{"index":0,"function":{"name":"read_file","id":"x1","arguments":"{\"pa"}}])") +
           tc(R"([{"index":0,"function":{"name":"read_file","id":"x1","arguments":"th\":1}"}}])") +
           done,
       "",
       "",
       "",
       {{"read_file", R"({"path":1})"}}},
      {"later deltas with a blank name",
       tc(R"([{"index":0,"id":"a","type":"function","function":{"name":"bash","arguments":""}}])") +
           tc(R"([{"index":0,"type":"function","function":{"name":"","arguments":"{}"}}])") + done,
       "",
       "",
       "",
       {{"bash", "{}"}}},
      {"parallel calls all numbered 0",
       tc(R"([{"id":"c1","index":0,"type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}])") +
           tc(R"([{"id":"c2","index":0,"type":"function","function":{"name":"read_file","arguments":"{\"path\":\"b\"}"}}])") +
           done,
       "",
       "",
       "",
       {{"read_file", R"({"path":"a"})"}, {"read_file", R"({"path":"b"})"}}},
      {"reasoning_content, then text",
       chunk(R"({"reasoning_content":"hm"})") + chunk(R"({"reasoning_content":"m."})") +
           chunk(R"({"content":"Yes."})") + done,
       "Yes.", "hmm.", "reasoning_content"},
      {"both reasoning fields with the same text",
       chunk(R"({"reasoning":"a","reasoning_content":"a"})") + chunk(R"({"content":"b"})") + done,
       "b", "a", "reasoning_content"},
      {"<think> at the start of the content",
       chunk(R"({"content":"\n<thi"})") + chunk(R"({"content":"nk>deep</th"})") +
           chunk(R"({"content":"ink>\n\nThe answer"})") + done,
       "The answer", "deep", ""},
      {"a <think> that never closes", chunk(R"({"content":"<think>all thought"})") + done, "",
       "all thought", ""},
      {"a tool call written as text after some text",
       chunk(R"({"content":"Let me look. <tool_"})") +
           chunk(
               R"({"content":"call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}</tool_call>"})") +
           done,
       "Let me look. ",
       "",
       "",
       {{"read_file", R"({"path":"a"})"}}},
      {"an answer that starts with { but is no call",
       chunk(R"({"content":"{\"a\": 1} is JSON"})") + done, R"({"a": 1} is JSON)"},
      {"an error field, then [DONE]",
       chunk(R"({"content":"par"})") +
           R"(error: {"code":400,"message":"the request exceeds the available context size"})"
           "\n\n" +
           done,
       "par",
       "",
       "",
       {},
       "the request exceeds the available context size"},
      {"event: error",
       "event: error\ndata: {\"error\":{\"message\":\"boom\"}}\n\n" + done,
       "",
       "",
       "",
       {},
       "sent an error: boom"},
      {"vLLM's error object",
       R"(data: {"object":"error","message":"oops","code":500})"
       "\n\n",
       "",
       "",
       "",
       {},
       "sent an error: oops"},
      {"an error with finish_reason error",
       R"(data: {"error":{"code":"server_error","message":"Provider disconnected"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})"
       "\n\n",
       "",
       "",
       "",
       {},
       "Provider disconnected"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, c.body.size()}) {
      std::string streamed, thought;
      StreamAssembler a([&](std::string_view s) { streamed.append(s); },
                        [&](std::string_view s) { thought.append(s); });
      Status st;
      // Stops at the first failed Feed, so that st keeps that error and is not overwritten by a
      // later piece.
      for (size_t i = 0; i < c.body.size() && st; i += step)
        st = a.Feed(std::string_view(c.body).substr(i, step));
      // Finish may report the error too: the check below accepts it from either call, but Finish
      // is not reached after a failed Feed.
      if (st) st = a.Finish();
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
      if (!c.error.empty()) {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        // Called before the results are read, because the text that came ahead of the error, such
        // as "par", must still match what was streamed.
        a.Abandon();
      } else {
        ASSERT_TRUE(st) << st.error().message();
      }
      EXPECT_EQ(a.Text(), c.text);
      // Text already streamed cannot be taken back, so comparing it with the final text shows that
      // no part of a tag or of a written call slipped out.
      EXPECT_EQ(streamed, c.text);
      EXPECT_EQ(a.Reasoning(), c.reasoning);
      EXPECT_EQ(thought, c.reasoning);
      EXPECT_EQ(a.ReasoningField(), c.field);
      std::vector<std::pair<std::string, std::string>> calls;
      for (const auto& call : a.Calls())
        calls.emplace_back(call.Name, call.Arguments);
      // Names and arguments are compared in order; the ids are left out, as a call written as text
      // brings none.
      EXPECT_EQ(calls, c.calls);
    }
  }
}

// Each accepted form must give the same name and JSON arguments as a regular call. One malformed
// call makes the parser give no result at all, leaving the text to stand as an answer.
TEST(StreamAssembler, ReadsToolCallsWrittenAsText) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> calls;  // none: not calls
    std::string rest;
  };
  // Arguments may be an object or a string holding one, and "parameters" works as well as
  // "arguments". A missing closing </tool_call> is accepted after complete JSON. In the tag form,
  // the value 20 becomes a number while the path stays a string, and limit comes out ahead of
  // path. Refused are cut JSON, a missing name, arguments that are an array, a name followed by no
  // [ARGS], and a parameter that is never closed.
  const Case cases[] = {
      {"<tool_call>\n{\"name\": \"bash\", \"arguments\": {\"command\": \"ls\"}}\n</tool_call>\n"
       "<tool_call>{\"name\": \"grep\", \"arguments\": \"{\\\"pattern\\\": "
       "\\\"x\\\"}\"}</tool_call> done",
       {{"bash", R"({"command":"ls"})"}, {"grep", R"({"pattern":"x"})"}},
       "done"},
      {"<tool_call>{\"name\": \"bash\", \"parameters\": {\"command\": \"ls\"}}",
       {{"bash", R"({"command":"ls"})"}}},
      {"<tool_call>\n<function=read_file>\n<parameter=path>\nsrc/a b.py\n</parameter>\n"
       "<parameter=limit>\n20\n</parameter>\n</function>\n</tool_call>",
       {{"read_file", R"({"limit":20,"path":"src/a b.py"})"}}},
      {"<function=bash>{\"command\": \"pwd\"}</function>", {{"bash", R"({"command":"pwd"})"}}},
      {"[TOOL_CALLS][{\"name\": \"bash\", \"arguments\": {\"command\": \"ls\"}}]",
       {{"bash", R"({"command":"ls"})"}}},
      {"[TOOL_CALLS]bash[ARGS]{\"command\": \"ls\"}[TOOL_CALLS]grep[ARGS]{\"pattern\": \"y\"}",
       {{"bash", R"({"command":"ls"})"}, {"grep", R"({"pattern":"y"})"}}},
      {"<|python_tag|>{\"name\": \"bash\", \"parameters\": {\"command\": \"ls\"}}",
       {{"bash", R"({"command":"ls"})"}}},
      {" {\"name\": \"bash\", \"arguments\": {}} ", {{"bash", "{}"}}},
      {"<tool_call>{\"name\": \"bash\", \"arguments\": {\"command\": </tool_call>", {}},
      {"<tool_call>{\"arguments\": {}}</tool_call>", {}},
      {"{\"name\": \"bash\", \"arguments\": [1]}", {}},
      {"{\"a\": 1}", {}},
      {"[TOOL_CALLS]bash{}", {}},
      {"<function=bash><parameter=command>ls</function>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseTextToolCalls(c.text);
    // An empty list stands for "not calls". The continue keeps the code below from reading a
    // result that does not exist.
    if (c.calls.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& call : r->Calls)
      calls.emplace_back(call.Name, call.Arguments);
    EXPECT_EQ(calls, c.calls);
    // What follows the calls is kept without its leading blank: " done" becomes "done".
    EXPECT_EQ(r->Rest, c.rest);
  }
}

// Servers word their errors differently, so these cases pin down both the text shown to the user
// and the decision whether the request was too long for the context.
TEST(ModelClient, ReadsWhatServersSay) {
  struct Case {
    std::string body, shown;
    bool tooLong;
  };
  // The type is added in brackets when there is one. Too long is recognized from the type or the
  // wording: "prompt is too long" has only a general type and a null code. A quota error says
  // "exceeded" as well but must not count. A plain string error and a body that is not JSON are
  // shown as they are, without the line ending.
  const Case cases[] = {
      {R"({"error":{"code":400,"message":"request (4390 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error"}})",
       "request (4390 tokens) exceeds the available context size (4096 tokens), try increasing "
       "it (exceed_context_size_error)",
       true},
      {R"({"object":"error","message":"This model's maximum context length is 16384 tokens.","type":"BadRequestError","code":400})",
       "This model's maximum context length is 16384 tokens. (BadRequestError)", true},
      {R"({"error":{"message":"prompt is too long","type":"invalid_request_error","param":null,"code":null}})",
       "prompt is too long (invalid_request_error)", true},
      {R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})",
       "You exceeded your current quota (insufficient_quota)", false},
      {R"({"error":"model not found"})", "model not found", false},
      {"Bad Gateway\r\n", "Bad Gateway", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ServerText(c.body), c.shown);
    EXPECT_EQ(detail::SaysContextTooLong(c.body), c.tooLong) << c.body;
  }
  // Empty arguments pass, so a call that needs none is not refused.
  EXPECT_EQ(detail::ArgumentsProblem(""), "");
  EXPECT_EQ(detail::ArgumentsProblem(R"({"path":"a"})"), "");
  EXPECT_NE(detail::ArgumentsProblem(R"({"path":"a")").find("not valid JSON"), std::string::npos);
  // Two objects in a row are refused too: the text must hold exactly one JSON value.
  EXPECT_NE(detail::ArgumentsProblem(R"({"a":1}{"b":2})").find("not valid JSON"),
            std::string::npos);
  // Valid JSON of the wrong kind gets a message of its own, apart from the syntax errors above.
  EXPECT_EQ(detail::ArgumentsProblem("[1]"), "the arguments are not a JSON object");
}

TEST(Models, SelectsAndExplains) {
  // Both providers offer "r" and only local offers "q". The cases below use this to tell a clear
  // name from an ambiguous one.
  const std::string file = R"({"default":"local/q",
    "providers":{"local":{"baseUrl":"http://127.0.0.1:8080/v1/","models":[{"id":"q","contextWindow":8192,"maxTokens":512},{"id":"r"}]},
                 "hosted":{"baseUrl":"https://api.example/v1","apiKeyEnv":"HOSTED_KEY","models":[{"id":"r"}]}}})";
  // An empty name picks the file's default entry.
  auto def = SelectModel(file, "");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Name(), "local/q");
  // The file's URL ends in a slash, which is dropped here.
  EXPECT_EQ(def->BaseURL, "http://127.0.0.1:8080/v1");
  // The local provider names no apiKeyEnv, so this default variable name applies; hosted below
  // keeps its own.
  EXPECT_EQ(def->APIKeyEnv, "ZAI_QUOLIX_API_KEY");
  EXPECT_EQ(def->ContextWindow, 8192);
  auto hosted = SelectModel(file, "hosted/r");
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->APIKeyEnv, "HOSTED_KEY");
  // The hosted model sets no maxTokens and gets the default.
  EXPECT_EQ(hosted->MaxTokens, defaultMaxTokens);
  struct Case {
    std::string text, want, says;
  };
  // A bare "r" is refused because two providers offer it, and the message names both. An unknown
  // provider and an unknown model have separate messages. The last three files have a fault inside
  // a provider's entry, and the error must point to the field or rule concerned.
  const Case cases[] = {
      {file, "r", "offered by \"local\" and \"hosted\""},
      {file, "nope/q", "no provider \"nope\""},
      {file, "local/z", "has no model \"z\""},
      {"{", "", "not JSON"},
      {R"({"providers":{"p":{"baseUrl":"ftp://x","models":[{"id":"m"}]}}})", "",
       "must start with http"},
      {R"({"providers":{"p":{"baseUrl":"http://x","models":[{"id":"m","maxTokens":99999}]}}})", "",
       "maxTokens"},
      {R"({"providers":{"p":{"baseUrl":"http://x","models":[{"id":"m","maxTokensField":"max"}]}}})",
       "", "\"maxTokensField\" must be \"max_tokens\" or \"max_completion_tokens\""},
  };
  for (const auto& c : cases) {
    auto r = SelectModel(c.text, c.want);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  // Blanks around the number are ignored. The date form is not converted and gives -1, which no
  // count of seconds can be.
  EXPECT_EQ(detail::ParseRetryAfter(" 7 "), 7);
  EXPECT_EQ(detail::ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
  // The user name, password and query are dropped, since they can carry credentials; the host,
  // port and path stay readable.
  EXPECT_EQ(detail::ShownURL("https://user:pw@host:8443/v1/chat?key=1"),
            "https://host:8443/v1/chat");
}

class ConversationTest : public ::testing::Test {
 protected:
  // Each test gets a new directory and a path to a file that does not exist yet, so a conversation
  // starts empty and nothing carries over between tests.
  void SetUp() override {
    char tmpl[] = "/tmp/velk-conv-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
    path_ = (dir_ / "s.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

// Plays through a crash: a first object writes two messages, half a line is added by hand, and a
// second object has to bring the file back to a usable state.
TEST_F(ConversationTest, ResumesRepairsAndSetsAsideACorruptFile) {
  namespace bj = boost::json;
  {
    // The inner scope ends this object before the file is damaged and read again, as if the
    // process had gone.
    Conversation c(path_);
    c.Load();
    ASSERT_TRUE(c.Append(bj::object{{"role", "user"}, {"content", "hi"}}));
    bj::array calls{bj::object{{"id", "t1"},
                               {"type", "function"},
                               {"function", bj::object{{"name", "bash"}, {"arguments", "{}"}}}}};
    // This message asks for call t1, and no answer to it is ever written whole.
    ASSERT_TRUE(
        c.Append(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  }
  // The agent died before the call's answer, and the crash cut a line short.
  { std::ofstream(path_, std::ios::app) << R"({"role":"tool","tool_call_id":"t1","cont)"; }
  Conversation c(path_);
  auto rep = c.Load();
  // Two whole lines were written, so the cut one is the third.
  EXPECT_NE(rep.Problem.find("line 3 is cut short"), std::string::npos) << rep.Problem;
  // The two whole messages plus a tool answer that Load put in for t1. The cut line itself is not
  // kept; without some answer, the call would stay open.
  ASSERT_EQ(c.Messages().size(), 3u);
  EXPECT_EQ(c.Messages()[2].at("role").as_string(), "tool");
  EXPECT_EQ(c.Messages()[2].at("tool_call_id").as_string(), "t1");
  // Each comparison adds 0 or 1, so this counts the copies set aside; the damaged file must be
  // kept exactly once.
  size_t asides = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    asides += e.path().filename().string().starts_with("s.jsonl.corrupt-");
  EXPECT_EQ(asides, 1u);
  // A second load finds no problem and the same three messages, which shows that the repair
  // reached the disk and not just memory.
  Conversation again(path_);
  auto rep2 = again.Load();
  EXPECT_TRUE(rep2.Problem.empty()) << rep2.Problem;
  EXPECT_EQ(rep2.Messages, 3u);
  EXPECT_EQ(detail::StateFileName("3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b"),
            "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b");
  // Characters unfit for a file name become an underscore and their hex code: '.' is 2e and '/' is
  // 2f. The result has no slash, so an id cannot lead out of the directory.
  EXPECT_EQ(detail::StateFileName("../x"), "_2e_2e_2fx");
}

TEST_F(ConversationTest, CompactionShortensOldOutputsThenDropsOldTurns) {
  namespace bj = boost::json;
  Conversation c(path_);
  std::string big(5000, 'o');
  // Three turns of two calls with 5000 bytes each make 30000 bytes of output, plus the messages
  // around them.
  for (int turn = 0; turn < 3; ++turn) {
    (void)c.Append(bj::object{{"role", "user"}, {"content", "turn " + std::to_string(turn)}});
    for (int k = 0; k < 2; ++k) {
      // Turn and call number together keep the ids unique, such as c01 for the second call of the
      // first turn.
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
  // Two outputs hold 10000 bytes between them, so at least two must be shortened to save that
  // much, and that alone must be enough without dropping a turn.
  auto rep = c.Compact(before - 10000);
  EXPECT_GE(rep.Shortened, 2u);
  EXPECT_EQ(rep.Dropped, 0u);
  EXPECT_LE(c.Bytes(), before - 10000);
  // The two newest outputs alone take 10000 of these 12000 bytes, so shortening no longer
  // suffices. The oldest turn goes, and a system message stands at the front ahead of "turn 1".
  rep = c.Compact(12000);
  EXPECT_GT(rep.Dropped, 0u);
  EXPECT_EQ(c.Messages()[0].at("role").as_string(), "system");
  EXPECT_EQ(c.Messages()[1].at("content").as_string(), "turn 1");  // no more than needed
  // However small the target, the latest turn stays, whole in its last two outputs.
  c.Compact(100);
  // The target of 100 bytes cannot be met: the last turn alone holds more than 10000. Compact
  // stops there and keeps the prompt and its newest output.
  EXPECT_EQ(c.Messages()[1].at("content").as_string(), "turn 2");
  EXPECT_EQ(c.Messages().back().at("content").as_string(), big);
  EXPECT_FALSE(c.Repair("x"));  // still consistent
  Conversation reread(path_);
  // The same count after reading the file again shows that Compact rewrote the file along with the
  // list in memory.
  EXPECT_EQ(reread.Load().Messages, c.Messages().size());
}

// A turn: a prompt, one call per output of the given size, and an answer of answer bytes (none
// for 0).
void addTurn(Conversation& c, const std::string& prompt, const std::vector<size_t>& outputs,
             size_t answer) {
  namespace bj = boost::json;
  (void)c.Append(bj::object{{"role", "user"}, {"content", prompt}});
  // Each output gets its own assistant message with a single call, followed directly by its
  // answer, so a turn adds two messages per output.
  for (size_t k = 0; k < outputs.size(); ++k) {
    // The id also starts the output's text, so a test can tell which output it is looking at, as
    // with "now-2:".
    std::string id = prompt + "-" + std::to_string(k);
    bj::array calls{bj::object{
        {"id", id},
        {"type", "function"},
        {"function",
         bj::object{{"name", "read_file"}, {"arguments", R"({"path":")" + id + R"("})"}}}}};
    (void)c.Append(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
    (void)c.Append(bj::object{{"role", "tool"},
                              {"tool_call_id", id},
                              {"content", id + ":" + std::string(outputs[k], 'o')}});
  }
  // Without an answer the conversation ends on a tool output, like a turn that is still running.
  if (answer)
    (void)c.Append(bj::object{{"role", "assistant"}, {"content", std::string(answer, 'a')}});
}

// Assistant messages that make calls have null content here; they give an empty string, as a
// missing key does.
std::string contentOf(const boost::json::object& m) {
  const auto* c = m.if_contains("content");
  return c && c->is_string() ? std::string(c->get_string()) : "";
}

// Goes through Fit's steps in turn: nothing while there is room, then a summary of the earlier
// turns, then shorter outputs in the current turn, and at last a cut in the newest output.
TEST_F(ConversationTest, FitShortensSummarisesThenShortensTheCurrentTurn) {
  Conversation c(path_);
  // The earlier answers are long: shortened outputs alone would not do.
  addTurn(c, "first", {6000}, 5000);
  addTurn(c, "second", {}, 5000);
  // These three outputs hold 60000 bytes, above the budget of 40000 used below, so the current
  // turn must shrink even once the earlier ones are gone.
  addTurn(c, "now", {20000, 20000, 20000}, 0);
  std::vector<std::string> transcripts;
  // Keeps each transcript it is given, so the test can count the calls and see which turns were
  // sent.
  auto summarise = [&](const std::string& t) -> Result<std::string> {
    transcripts.push_back(t);
    return std::string("read first and second; both done");
  };
  // Under fitAt of the budget nothing happens, unless forced.
  EXPECT_FALSE(c.Fit(c.Bytes() * 2, summarise).Changed());
  EXPECT_TRUE(transcripts.empty());

  const size_t budget = 40000;
  auto rep = c.Fit(budget, summarise);
  EXPECT_TRUE(rep.Fits);
  EXPECT_LE(c.Bytes(), budget);
  // The earlier turns went into one summary, written from their transcript.
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_NE(transcripts[0].find("[user]\nfirst"), std::string::npos) << transcripts[0];
  EXPECT_NE(transcripts[0].find("[assistant calls read_file]"), std::string::npos);
  // The current turn must not go into the summary, because its messages stay in the conversation.
  EXPECT_EQ(transcripts[0].find("now"), std::string::npos);
  // The first turn has four messages (prompt, call, output, answer) and the second has two
  // (prompt, answer).
  EXPECT_EQ(rep.Summarised, 6u);
  ASSERT_NE(c.Note(), nullptr);
  // The note begins with words of its own, so just its end is compared with the summary.
  EXPECT_TRUE(contentOf(*c.Note()).ends_with("read first and second; both done"));
  // The note takes place 0, and the current turn's prompt follows at once.
  EXPECT_EQ(contentOf(c.Messages()[1]), "now");
  // Of the current turn, the latest output stays whole; the earlier ones are shortened.
  std::vector<std::string> outputs;
  for (const auto& m : c.Messages())
    if (m.at("role").as_string() == "tool") outputs.push_back(contentOf(m));
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[2], "now-2:" + std::string(20000, 'o'));
  EXPECT_NE(outputs[0].find("[shortened to save context]"), std::string::npos);
  // More than 20000 bytes come down to under 1200, including the remark that the output was
  // shortened.
  EXPECT_LT(outputs[0].size(), 1200u);
  EXPECT_FALSE(c.Repair("x"));
  Conversation reread(path_);
  EXPECT_EQ(reread.Load().Messages, c.Messages().size());

  // A latest output larger than the whole budget is cut to what fits, with a word on why.
  rep = c.Fit(15000, summarise);
  EXPECT_TRUE(rep.Fits);
  EXPECT_LE(c.Bytes(), 15000u);
  const auto& last = c.Messages().back();
  EXPECT_NE(contentOf(last).find("cut to fit the model's context window"), std::string::npos);
  EXPECT_EQ(transcripts.size(), 1u);  // nothing left before the current turn to summarise
}

// A failing summary must not block the request: Fit reports the error and makes room by dropping
// the old turns instead.
TEST_F(ConversationTest, FitDropsOldTurnsWhenNoSummaryCanBeHad) {
  Conversation c(path_);
  addTurn(c, "first", {8000, 8000}, 5000);
  addTurn(c, "now", {3000}, 0);
  auto rep = c.Fit(12000, [](const std::string&) -> Result<std::string> {
    return Failf("the model server answered HTTP 503");
  });
  // The summariser's message is passed on unchanged, with nothing put in front.
  EXPECT_EQ(rep.SummaryError, "the model server answered HTTP 503");
  EXPECT_GT(rep.Dropped, 0u);
  EXPECT_TRUE(rep.Fits);
  // There is a note even without a summary, so the model is told that earlier turns are gone.
  ASSERT_NE(c.Note(), nullptr);
  EXPECT_NE(contentOf(*c.Note()).find("were dropped to fit the context window"), std::string::npos);
  EXPECT_EQ(contentOf(c.Messages()[1]), "now");
}

// Two separate guards: a bytes-per-token estimate that reported usage corrects, and a hard cap
// learned from requests the server refused.
TEST(ContextEstimate, UsageCorrectsItAndAnOverflowCapsRequests) {
  Conversation c("");
  EXPECT_EQ(c.BytesPerToken(), initialBytesPerToken);
  c.Calibrate(35000, 10000);  // 3.5 bytes a token, a twentieth off
  // 35000 / 10000 is 3.5, and 3.5 * 0.95 is 3.325. The lower figure makes a text count as slightly
  // more tokens, which leaves some room.
  EXPECT_DOUBLE_EQ(c.BytesPerToken(), 3.5 * 0.95);
  c.Calibrate(35000, 0);  // no usage: no change
  EXPECT_DOUBLE_EQ(c.BytesPerToken(), 3.5 * 0.95);
  c.Calibrate(1000000, 10);  // out of all reason: held at the bound
  // The raw ratio would be 100000 bytes a token; taken as it is, it would make almost any
  // conversation seem to fit.
  EXPECT_EQ(c.BytesPerToken(), maxBytesPerToken);
  // SIZE_MAX stands for no cap, as no request has been refused yet.
  EXPECT_EQ(c.MaxRequestBytes(), SIZE_MAX);
  // A refused request caps the later ones; a smaller one lowers the cap, a larger one does not.
  c.Overflowed(40000);
  // The cap is nine tenths of the refused size: 40000 gives 36000.
  EXPECT_EQ(c.MaxRequestBytes(), 36000u);
  c.Overflowed(30000);
  c.Overflowed(50000);
  // 30000 lowers the cap to 27000. The later 50000 would give 45000, which is higher, so it is
  // ignored.
  EXPECT_EQ(c.MaxRequestBytes(), 27000u);
}

}  // namespace
}  // namespace velk::agent
