// Turns a command's output, arriving in chunks of any size, into streamed assistant messages.
//
// Output is gathered into blocks. While a block grows, the sink gets its text so far as an
// update, at most once per updateInterval over all blocks (the first chunk after a pause goes
// out at once). A block is finished, and handed to the sink as a message under the same
// message identifier, when
//   - it ends with a line break and no output followed for blockQuiet (unless quiet ends are
//     off: a model's answer is one message however it pauses), or
//   - it would grow past maxTextBytes (it is cut after its last line break, else at a UTF-8
//     boundary, and the rest starts the next block), or
//   - the output ends (Finish).
// Updates never end inside a UTF-8 sequence; the messages of one run, joined, give its output
// byte for byte.
//
// Time is passed in, so the rules can be tested without a clock. Not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::agent {

using Clock = std::chrono::steady_clock;

// At most this many updates per second in all (20).
inline constexpr std::chrono::milliseconds updateInterval{50};
// A block that ends a line and is followed by this much silence is finished.
inline constexpr std::chrono::milliseconds blockQuiet{300};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void OnUpdate(const std::string& messageID, std::string_view textSoFar) = 0;
  virtual void OnMessage(const std::string& messageID, std::string_view text) = 0;
};

class BlockStreamer {
 public:
  // newID names each block (a UUID in the agent, a counter in tests).
  explicit BlockStreamer(std::function<std::string()> newID) : newID_(std::move(newID)) {}

  void Feed(std::string_view chunk, Clock::time_point now, StreamSink& sink);
  // Whether a quiet line end finishes a block (on by default).
  void SetQuietEnds(bool on) { quietEnds_ = on; }
  // Call at Deadline(): sends a held-back update or finishes a quiet block.
  void Tick(Clock::time_point now, StreamSink& sink);
  // The output has ended: the open block, if any, becomes a message.
  void Finish(StreamSink& sink);
  // When Tick has something to do; nullopt when nothing is pending.
  std::optional<Clock::time_point> Deadline() const;

 private:
  void maybeUpdate(Clock::time_point now, StreamSink& sink);
  void finishBlock(size_t n, StreamSink& sink);
  bool endsLine() const { return quietEnds_ && !text_.empty() && text_.back() == '\n'; }

  std::function<std::string()> newID_;
  std::string text_;    // the open block
  std::string id_;      // its message identifier; empty while no block is open
  bool dirty_ = false;  // text_ grew since the last update
  bool quietEnds_ = true;
  std::optional<Clock::time_point> lastUpdate_;
  Clock::time_point lastFeed_{};
};

}  // namespace velk::agent
