/*
 * Checks the queue that numbers a session's events and keeps them until the peer confirms them.
 * Acknowledge carries the last number the peer has stored: the first call starts the numbering,
 * later ones drop what is covered and leave the rest pending for another send. Add gives an
 * encoded message only once numbering has started, so most tests acknowledge 0 first and get
 * numbers from 1.
 */
#include "agent/outbox.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace velk::agent {
namespace {

Event note(std::string_view text) {
  Event e{.Type = "note", .TS = 7};
  e.Str("text", text);
  return e;
}

int64_t seqOf(const std::string& msg) {
  return boost::json::parse(msg).as_object().at("seq").as_int64();
}

// Reads the numbers out of the encoded messages, so the tests check what would be sent and not a
// counter beside it.
std::vector<int64_t> pendingSeqs(const Outbox& o) {
  std::vector<int64_t> out;
  for (const auto& m : o.Pending())
    out.push_back(seqOf(m));
  return out;
}

// Without a welcome the outbox cannot know which numbers are taken, so Add returns nothing and the
// events wait without one. A last stored number of 41 then makes them 42 and 43, in the order they
// were added.
TEST(Outbox, EventsBeforeTheFirstWelcomeWaitAndAreNumberedAboveItsLastSeq) {
  Outbox o("s1");
  EXPECT_FALSE(o.Add(note("a")));
  EXPECT_FALSE(o.Add(note("b")));
  EXPECT_TRUE(o.Pending().empty());
  o.Acknowledge(41);
  EXPECT_EQ(pendingSeqs(o), (std::vector<int64_t>{42, 43}));
  auto c = o.Add(note("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(seqOf(*c), 44);
  EXPECT_EQ(o.NextSeq(), 45);
}

TEST(Outbox, MessagesCarryTheEnvelopeAndMembersInOrder) {
  Outbox o("s1");
  o.Acknowledge(0);
  Event e{.Type = "status", .TS = 1700000000000};
  // Members follow the envelope in the order of these calls; nothing sorts them.
  e.Str("state", "done").Int("exitCode", -1).Bool("flag", false);
  EXPECT_EQ(*o.Add(e), R"({"v":1,"type":"status","sessionId":"s1","seq":1,"ts":1700000000000,)"
                       R"("state":"done","exitCode":-1,"flag":false})");
}

// What a reconnect's welcome does to what is kept and to the numbering.
TEST(Outbox, WelcomeAfterReconnect) {
  struct Case {
    const char* name;
    int64_t lastSeq;
    std::vector<int64_t> resent;
    int64_t next;
  };
  // Five events take numbers 1 to 5. A welcome with 3 drops the first three and resends 4 and 5,
  // with 6 still next. With 9 all five are dropped and the next number is 10, since 6 to 9 are
  // taken.
  const Case cases[] = {
      {"nothing of it stored", 0, {1, 2, 3, 4, 5}, 6},
      {"part stored", 3, {4, 5}, 6},
      {"all stored", 5, {}, 6},
      // Someone else stored more for the session: everything kept is covered, numbering jumps.
      {"more stored than sent", 9, {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox o("s1");
    o.Acknowledge(0);
    for (int i = 0; i < 5; ++i)
      o.Add(note("x"));
    o.Acknowledge(c.lastSeq);
    EXPECT_EQ(pendingSeqs(o), c.resent);
    EXPECT_EQ(o.NextSeq(), c.next);
    EXPECT_EQ(o.Size(), c.resent.size());
  }
}

TEST(Outbox, ALowerLastSeqNeverLowersTheNumbering) {
  Outbox o("s1");
  o.Acknowledge(10);
  o.Add(note("a"));  // 11
  o.Add(note("b"));  // 12
  // A daemon that lost its database knows nothing: the kept events go again, numbers go on.
  o.Acknowledge(0);
  // Kept events go out under their old numbers. Numbering them anew from 1 would give one event
  // two identities.
  EXPECT_EQ(pendingSeqs(o), (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(seqOf(*o.Add(note("c"))), 13);
}

TEST(Outbox, BytesFollowWhatIsKept) {
  Outbox o("s1");
  o.Acknowledge(0);
  // Sizes are those of the encoded messages, envelope included, not of the note texts.
  size_t a = o.Add(note("aaaa"))->size();
  size_t b = o.Add(note("bb"))->size();
  EXPECT_EQ(o.Bytes(), a + b);
  o.Acknowledge(1);
  EXPECT_EQ(o.Bytes(), b);
  o.Acknowledge(2);
  EXPECT_EQ(o.Bytes(), 0u);
}

// A negative last number counts as 0, so the first event is 1. At the largest int64 the next
// number stays where it is, because adding one would overflow.
TEST(Outbox, NumbersStayPositiveAndDoNotOverflow) {
  Outbox low("s1");
  low.Acknowledge(-5);
  EXPECT_EQ(low.NextSeq(), 1);

  Outbox high("s1");
  high.Acknowledge(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(high.NextSeq(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace velk::agent
