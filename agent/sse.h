// Reading a streamed Chat Completions answer: server-sent events ("data: {...}" lines, "data:
// [DONE]" at the end) assembled into one assistant turn, its text and its tool calls.
//
// Each chunk's choices[0].delta carries a piece of "content" or of "tool_calls" (by "index": an
// "id" and a "function" "name" once, "arguments" in pieces); "finish_reason" and a "usage" object
// (with stream_options.include_usage) come in the last chunks. A chunk that is not JSON is
// counted and skipped; a chunk with an "error" member ends the turn with that error. Every size
// the server drives is bounded.
//
// Not thread-safe; one per model request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velk::agent {

// Longest event (the data of one chunk) accepted.
inline constexpr size_t maxEventBytes = 4 << 20;
// Most text and tool-call arguments one turn may carry together.
inline constexpr size_t maxTurnBytes = 8 << 20;
// Most tool calls in one turn.
inline constexpr size_t maxToolCallsPerTurn = 32;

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
  // onText gets every piece of assistant text as it arrives.
  explicit StreamAssembler(std::function<void(std::string_view)> onText)
      : onText_(std::move(onText)) {}

  // The next bytes of the body, cut anywhere. An error ends the turn: a limit was passed or the
  // server sent an error object.
  Status Feed(std::string_view bytes);
  // The body has ended: a last event without its blank line is taken too.
  Status Finish();

  bool Done() const { return done_; }  // "[DONE]" seen
  // Whether the turn is complete: "[DONE]" or a finish reason arrived.
  bool Complete() const { return done_ || !finishReason_.empty(); }
  const std::string& Text() const { return text_; }
  const std::vector<ToolCall>& Calls() const { return calls_; }
  const std::string& FinishReason() const { return finishReason_; }
  const Usage& TurnUsage() const { return usage_; }
  bool HasUsage() const { return hasUsage_; }
  int Malformed() const { return malformed_; }
  // Bytes received so far.
  size_t Received() const { return received_; }

 private:
  Status line(std::string_view l);
  Status dispatch();
  Status chunk(std::string_view data);
  Status grow(size_t n);

  std::function<void(std::string_view)> onText_;
  std::string partial_;  // a line not yet ended
  std::string data_;     // the data lines of the event being read
  bool haveData_ = false;
  bool done_ = false;
  std::string text_;
  std::vector<ToolCall> calls_;
  std::vector<int64_t> indexes_;  // the "index" of each call, in calls_ order
  std::string finishReason_;
  Usage usage_;
  bool hasUsage_ = false;
  int malformed_ = 0;
  size_t received_ = 0;
  size_t turnBytes_ = 0;
};

}  // namespace velk::agent
