// Reading a streamed Chat Completions answer: server-sent events ("data: {...}" lines, "data:
// [DONE]" at the end) assembled into one assistant turn: its text, its reasoning and its tool
// calls.
//
// Each chunk's choices[0].delta carries a piece of "content", of "reasoning_content" or
// "reasoning" (the model's thinking; servers name it either way, and some send both with the
// same text, so "reasoning_content" wins), or of "tool_calls" (by "index": an "id" and a
// "function" "name", then "arguments" in pieces); "finish_reason" and a "usage" object (with
// stream_options.include_usage) come in the last chunks. A chunk that is not JSON is counted and
// skipped. Every size the server drives is bounded.
//
// What servers send beyond that, and how it is read:
//   - a tool call's full name repeated in every delta (llama.cpp before mid-2025): a name equal to
//     the one held is not appended again; its "id" inside "function" is taken as the call's id;
//   - parallel calls that all carry "index": 0 but each a new "id" (Ollama, SGLang): a new id
//     starts a new call;
//   - an error as the event's field ("error: {...}", older llama.cpp), as an "event: error", as
//     a chunk with an "error" member (llama.cpp, OpenAI, OpenRouter) or as {"object": "error",
//     "message": ...} (vLLM): the turn ends with that error, even when "[DONE]" follows;
//   - reasoning inline in the content as "<think>...</think>" at the start of the answer
//     (llama.cpp without a reasoning format, older Ollama): taken as reasoning;
//   - tool calls written as text when the server parses none (llama.cpp without --jinja, vLLM
//     without a tool parser): content from a tool-call marker on ("<tool_call>", "<function=",
//     "[TOOL_CALLS]", "<|python_tag|>", or an answer that is one JSON object) is held back, and
//     at the end read as calls if the turn has no structured ones (ParseTextToolCalls); what
//     cannot be read is given out as text after all.
//
// Not thread-safe; one per model request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace velk::agent {

// Longest event (the data of one chunk) accepted.
inline constexpr size_t maxEventBytes = 4 << 20;
// Most text, reasoning and tool-call arguments one turn may carry together.
inline constexpr size_t maxTurnBytes = 8 << 20;
// Most tool calls in one turn.
inline constexpr size_t maxToolCallsPerTurn = 32;
// How the error of an error the server sent in the stream begins (its text follows).
inline constexpr std::string_view streamErrorPrefix = "the model server sent an error: ";

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text as the model wrote it
};

struct Usage {
  int64_t Input = 0;   // prompt tokens
  int64_t Output = 0;  // completion tokens
};

class StreamAssembler {
 public:
  using Sink = std::function<void(std::string_view)>;
  // onText gets every piece of assistant text as it is given out, onReasoning every piece of
  // reasoning (may be empty: dropped).
  explicit StreamAssembler(Sink onText, Sink onReasoning = {})
      : onText_(std::move(onText)), onReasoning_(std::move(onReasoning)) {}

  // The next bytes of the body, cut anywhere. An error ends the turn: a limit was passed or the
  // server sent an error.
  Status Feed(std::string_view bytes);
  // The body has ended: a last event without its blank line is taken too, content held back is
  // read as tool calls or given out as text.
  Status Finish();
  // The body was cut off: content held back is given out as it stands.
  void Abandon();

  bool Done() const { return done_; }  // "[DONE]" seen
  // Whether the turn is complete: "[DONE]" or a finish reason arrived.
  bool Complete() const { return done_ || !finishReason_.empty(); }
  // The text given out (without reasoning and without tool calls read from it).
  const std::string& Text() const { return text_; }
  const std::string& Reasoning() const { return reasoning_; }
  // The delta member that carried the reasoning ("reasoning_content" or "reasoning"); empty when
  // there was none or it came inline as <think>.
  const std::string& ReasoningField() const { return reasoningField_; }
  const std::vector<ToolCall>& Calls() const { return calls_; }
  // The calls were read from the text, not sent as structured calls.
  bool CallsFromText() const { return callsFromText_; }
  // The text holds a tool-call marker that could not be read as calls.
  bool UnreadToolMarkup() const { return unreadMarkup_; }
  const std::string& FinishReason() const { return finishReason_; }
  const Usage& TurnUsage() const { return usage_; }
  bool HasUsage() const { return hasUsage_; }
  int Malformed() const { return malformed_; }
  // Bytes received so far.
  size_t Received() const { return received_; }

 private:
  // Where the content stream stands.
  //   Start  --"<think>"-->            Think   (leading white space skipped)
  //   Start  --"{"-->                  Held    (an answer that may be one JSON call)
  //   Start  --anything else-->        Text
  //   Think  --"</think>"-->           Start
  //   Text   --a tool-call marker-->   Held
  enum class Content { Start, Think, Text, Held };

  Status line(std::string_view l);
  Status dispatch();
  Status chunk(std::string_view data);
  Status toolCalls(const boost::json::value& tcs);
  Status grow(size_t n);
  void content(std::string_view piece);
  void emitText(std::string_view s);
  void emitReasoning(std::string_view s);

  Sink onText_;
  Sink onReasoning_;
  std::string partial_;  // a line not yet ended
  std::string data_;     // the data lines of the event being read
  bool haveData_ = false;
  bool errorEvent_ = false;  // the event being read is an error ("error:" or "event: error")
  bool done_ = false;
  Content mode_ = Content::Start;
  std::string pending_;  // content not yet given out: it may begin a tag
  std::string held_;     // content from a tool-call marker on
  std::string text_;
  std::string reasoning_;
  std::string reasoningField_;
  std::vector<ToolCall> calls_;
  std::vector<int64_t> indexes_;  // the "index" of each call, in calls_ order
  bool callsFromText_ = false;
  bool unreadMarkup_ = false;
  std::string finishReason_;
  Usage usage_;
  bool hasUsage_ = false;
  int malformed_ = 0;
  size_t received_ = 0;
  size_t turnBytes_ = 0;
};

// Tool calls written as text, in the forms models write when the server does not parse them:
//   <tool_call>{"name": N, "arguments": {...}}</tool_call>      (Hermes, Qwen; several in a row)
//   <tool_call><function=N><parameter=K>V</parameter></function></tool_call>  (Qwen3-Coder)
//   <function=N>{...}</function>                                 (Llama 3.1's custom form)
//   [TOOL_CALLS][{"name": N, "arguments": {...}}, ...]  and  [TOOL_CALLS]N[ARGS]{...}  (Mistral)
//   <|python_tag|>{"name": N, "parameters": {...}}               (Llama 3.x)
//   {"name": N, "arguments": {...}}  or a list of them, as the whole text
// "parameters" stands for "arguments"; arguments given as a JSON string are read from it. Each
// call needs a non-empty name and an object of arguments. text is the content from its first
// marker on. Gives the calls (IDs empty, arguments compact JSON) and what else the text says,
// or nullopt when it is not such calls.
struct TextToolCalls {
  std::vector<ToolCall> Calls;
  std::string Rest;
};
std::optional<TextToolCalls> ParseTextToolCalls(std::string_view text);

}  // namespace velk::agent
