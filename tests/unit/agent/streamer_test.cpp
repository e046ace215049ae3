/*
 * Checks how a running stream of output becomes updates and finished messages. Feed gathers text
 * into an open block and sends throttled updates; Deadline tells when Tick has to run, and Tick
 * sends the latest text or closes the block; Finish closes what is left. An update repeats the
 * whole text of its block so far, while a final message settles it. The tests pass in made-up
 * times, so none of them sleeps.
 */
#include "agent/streamer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/event.h"

namespace velk::agent {
namespace {

using namespace std::chrono_literals;

// Keeps the calls in order and copies each text, as a view need not outlive the call.
struct Recorder : StreamSink {
  struct Call {
    bool final;
    std::string id;
    std::string text;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  void OnUpdate(const std::string& id, std::string_view t) override {
    calls.push_back({false, id, std::string(t)});
  }
  void OnMessage(const std::string& id, std::string_view t) override {
    calls.push_back({true, id, std::string(t)});
  }
  // Adds up final messages only, since updates repeat text that a final message delivers again.
  // The result should equal everything that was fed.
  std::string joined() const {
    std::string s;
    for (const auto& c : calls)
      if (c.final) s += c.text;
    return s;
  }
};

class StreamerTest : public ::testing::Test {
 protected:
  // Stands in for random identifiers: blocks become m1, m2 and so on, which also shows when a new
  // block was opened.
  BlockStreamer s{[n = 0]() mutable { return "m" + std::to_string(++n); }};
  Recorder r;
  Clock::time_point t0 = Clock::time_point{} + 1h;
  // Runs every tick that falls due up to t.
  void advance(Clock::time_point t) {
    // Ticks at each deadline itself and not at t, as a punctual timer would. It ends only because
    // Tick moves or clears the deadline it was called for.
    while (auto d = s.Deadline()) {
      if (*d > t) break;
      s.Tick(*d, r);
    }
  }
};

using Call = Recorder::Call;

// The first text goes out at once. "b" and "c" arrive within the interval and wait, then leave
// together as one update with the full text "abc".
TEST_F(StreamerTest, UpdatesAreThrottledAndTheLatestTextIsSentAtTheTick) {
  s.Feed("a", t0, r);
  s.Feed("b", t0 + 10ms, r);
  s.Feed("c", t0 + 20ms, r);
  EXPECT_EQ(r.calls, (std::vector<Call>{{false, "m1", "a"}}));
  ASSERT_TRUE(s.Deadline());
  EXPECT_EQ(*s.Deadline(), t0 + updateInterval);
  advance(t0 + updateInterval);
  EXPECT_EQ(r.calls.back(), (Call{false, "m1", "abc"}));
  EXPECT_FALSE(s.Deadline());  // no line end: the block stays open without timers
  s.Finish(r);
  EXPECT_EQ(r.calls.back(), (Call{true, "m1", "abc"}));
  EXPECT_EQ(r.calls.size(), 3u);
}

TEST_F(StreamerTest, AQuietLineEndFinishesTheBlock) {
  s.Feed("one\n", t0, r);
  // One millisecond before the quiet time is over nothing more may have happened: the update at t0
  // already held the whole text, so there is nothing new to send.
  advance(t0 + blockQuiet - 1ms);
  EXPECT_EQ(r.calls.size(), 1u);
  advance(t0 + blockQuiet);
  EXPECT_EQ(r.calls.back(), (Call{true, "m1", "one\n"}));
  // Output that follows opens a new block under a new identifier.
  s.Feed("two", t0 + 1s, r);
  EXPECT_EQ(r.calls.back(), (Call{false, "m2", "two"}));
}

TEST_F(StreamerTest, OutputWithoutPauseStaysOneBlock) {
  for (int i = 0; i < 10; ++i) {
    auto t = t0 + i * 100ms;
    // Ticks that fall due before this line arrives run first, as they would in a live loop. The
    // 100 ms gaps have to stay shorter than blockQuiet, or the block would close in between.
    advance(t);
    s.Feed("line\n", t, r);
  }
  s.Finish(r);
  std::vector<Call> finals;
  for (const auto& c : r.calls)
    if (c.final) finals.push_back(c);
  ASSERT_EQ(finals.size(), 1u);
  // Ten lines of five bytes, all in the one final message.
  EXPECT_EQ(finals[0].text.size(), 50u);
}

TEST_F(StreamerTest, AnOverlongBlockIsCutAtItsLastLineBreak) {
  std::string lines;
  // The lines stop just short of the limit or slightly past it, so the 100 bytes without a line
  // break push the block over. The cut then falls after the last line end and the z's open block
  // m2.
  while (lines.size() < maxTextBytes - 10)
    lines += "0123456789abcdef\n";
  std::string chunk = lines + std::string(100, 'z');
  s.Feed(chunk, t0, r);
  ASSERT_GE(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0], (Call{true, "m1", lines}));
  EXPECT_EQ(r.calls[1], (Call{false, "m2", std::string(100, 'z')}));
  s.Finish(r);
  EXPECT_EQ(r.joined(), chunk);
}

// With no line break to cut at, the limit decides, moved back to a whole character. The text is
// over twice the limit, so several cuts happen, and each piece must be a multiple of three bytes
// long.
TEST_F(StreamerTest, AnOverlongLineIsCutAtACharacterBoundary) {
  std::string euro = "\xe2\x82\xac";
  std::string text;
  while (text.size() < 2 * maxTextBytes + 5)
    text += euro;
  s.Feed(text, t0, r);
  s.Finish(r);
  for (const auto& c : r.calls) {
    EXPECT_LE(c.text.size(), maxTextBytes);
    EXPECT_EQ(c.text.size() % 3, 0u);
  }
  EXPECT_EQ(r.joined(), text);
}

TEST_F(StreamerTest, UpdatesNeverEndInsideACharacter) {
  // The lone first byte of "é" is held back from the update and shown once its second byte
  // arrives. Feeding that one a second later keeps the throttle out of the picture.
  s.Feed("caf\xc3", t0, r);
  EXPECT_EQ(r.calls.back(), (Call{false, "m1", "caf"}));
  s.Feed("\xa9", t0 + 1s, r);
  EXPECT_EQ(r.calls.back(), (Call{false, "m1", "caf\xc3\xa9"}));
}

TEST_F(StreamerTest, OnlyTheStartOfACharacterSchedulesNothing) {
  s.Feed("\xe2", t0, r);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_FALSE(s.Deadline());
  // Finish sends even an incomplete character: no more bytes can come, and holding it back would
  // lose output.
  s.Finish(r);
  EXPECT_EQ(r.joined(), "\xe2");
}

}  // namespace
}  // namespace velk::agent
