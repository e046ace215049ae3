#include "hub/hub.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <thread>

#include "common/metrics.h"
#include "hub/hub_testing.h"
#include "store/store_testing.h"
#include "unit/hub/fake_websocket.h"
#include "unit/support/support.h"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::WaitFor;

class HubTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("hub_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    auto s = OpenStore((dir / "velk.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    hub = NewHub(store);
    work.emplace(asio::make_work_guard(io));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<test::FakeWebSocket> ConnectAgent() {
    auto ws = std::make_shared<test::FakeWebSocket>(io.get_executor());
    asio::co_spawn(ws->executor(), hub->ServeAgent(ws), asio::detached);
    return ws;
  }

  Status Prompt(const std::string& id) {
    return asio::co_spawn(io, hub->Prompt(id, "hi"), asio::use_future).get();
  }

  static inline int counter = 0;
  asio::io_context io;  // first, so that it goes last: suspended connections die with it
  std::filesystem::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

const char* kHello =
    R"({"type":"hello","sessionId":"s1","session":{"id":"s1","cwd":"/w","agent":true}})";

TEST_F(HubTest, PromptToASessionNeverOnlineIsOfflineAtOnce) {
  Status st = Prompt("nobody");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOffline()));
}

TEST_F(HubTest, PromptIsOfflineWhenTheQueueStaysFull) {
  auto ws = ConnectAgent();
  ws->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return ws->Written().size() == 1; })) << "the welcome";
  ws->HoldWrites(true);  // the agent stops reading
  ASSERT_TRUE(Prompt("s1"));
  ASSERT_TRUE(WaitFor([&] { return ws->Holding(); }));
  for (size_t i = 0; i < agentSendQueue; ++i)
    ASSERT_TRUE(Prompt("s1")) << i;
  Status st = Prompt("s1");  // waits promptSendTimeout for room that never comes
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOffline()));
  EXPECT_FALSE(ws->Closed()) << "a full queue alone does not end the connection";

  // Room appears while a prompt waits: it is queued.
  auto waiting = asio::co_spawn(io, hub->Prompt("s1", "late"), asio::use_future);
  ws->HoldWrites(false);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(WaitFor([&] { return ws->Written().size() == agentSendQueue + 3; }));
  auto last = boost::json::parse(ws->Written().back()).as_object();
  EXPECT_EQ(last.at("message").as_string(), "late");
}

TEST_F(HubTest, PromptsWaitingForRoomEndWhenTheConnectionDrops) {
  // Prompts wait for room on the bare io_context (no strand), more of them than the queue
  // holds, while the agent reads again and the connection then drops: every wake-up and the
  // drop meet waits that are still being set up, from two threads. Each prompt is either queued
  // or offline, none is left waiting, and the waits are safe whatever executor the caller uses.
  constexpr int rounds = 20;
  constexpr size_t waiters = 2 * agentSendQueue;
  for (int round = 0; round < rounds; ++round) {
    auto ws = ConnectAgent();
    ws->Push(kHello);
    ASSERT_TRUE(WaitFor([&] { return ws->Written().size() == 1; }));
    ws->HoldWrites(true);
    ASSERT_TRUE(Prompt("s1"));
    ASSERT_TRUE(WaitFor([&] { return ws->Holding(); }));
    for (size_t i = 0; i < agentSendQueue; ++i)
      ASSERT_TRUE(Prompt("s1"));
    std::vector<std::future<Status>> waiting;
    for (size_t i = 0; i < waiters; ++i)
      waiting.push_back(asio::co_spawn(io, hub->Prompt("s1", "x"), asio::use_future));
    ws->HoldWrites(false);
    // Drop once the agent has taken some, while the rest still wait or are waking.
    ASSERT_TRUE(WaitFor([&] { return ws->Written().size() > agentSendQueue; }));
    ws->Close();  // the read loop ends and drops the connection
    for (auto& w : waiting) {
      Status st = w.get();
      if (!st) {
        EXPECT_TRUE(st.error().Is(ErrOffline())) << "round " << round;
      }
    }
    ASSERT_TRUE(WaitFor([&] {
      Status st = Prompt("s1");
      return !st && st.error().Is(ErrOffline());
    })) << "unregistered";
  }
}

TEST_F(HubTest, AReplacedAgentsPendingHelloDoesNotTakeTheSessionBack) {
  // Agent A holds s1 and has an event and another hello read ahead. The event's store write is
  // held while agent B says hello for s1 and replaces A; then A's hello is handled. The newer
  // connection must keep the session.
  auto a = ConnectAgent();
  a->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return a->Written().size() == 1; })) << "A's welcome";

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> armed{true};
  detail::SetCommitHook(*store, [&, released] {
    if (armed.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return 0;
  });
  a->PushAll({R"({"type":"message","sessionId":"s1","seq":1,"ts":1})", kHello});
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready)
      << "A's event reached the store";

  auto b = ConnectAgent();
  b->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return a->Closed(); })) << "B replaced A";
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return b->Written().size() == 1; })) << "B's welcome";
  ASSERT_TRUE(WaitFor([&] { return a.use_count() == 1; })) << "A's tasks ended";
  detail::SetCommitHook(*store, {});

  EXPECT_FALSE(b->Closed()) << "the replaced agent dropped the newer one";
  ASSERT_TRUE(Prompt("s1")) << "s1 went offline";
  ASSERT_TRUE(WaitFor([&] { return b->Written().size() == 2; })) << "the prompt reached B";
  auto rows = asio::co_spawn(io, store->Sessions(asio::use_awaitable), asio::use_future).get();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].OnlineDB);
}

// The seqs of every "events" message written to a browser, probes (seq 0) left out.
std::vector<int64_t> RelayedSeqs(test::FakeWebSocket& web) {
  std::vector<int64_t> seqs;
  for (const auto& m : web.Written()) {
    auto v = boost::json::parse(m).as_object();
    if (v.at("type").as_string() != "events") continue;
    for (const auto& e : v.at("events").as_array()) {
      int64_t seq = e.as_object().at("seq").as_int64();
      if (seq != 0) seqs.push_back(seq);
    }
  }
  return seqs;
}

// A browser on the session, and the agent's probes (message_update, never stored) until the
// browser sees one: then its subscription is in place.
std::shared_ptr<test::FakeWebSocket> Watch(HubTest& t, Hub& hub, test::FakeWebSocket& agent,
                                           const std::string& id) {
  auto web = std::make_shared<test::FakeWebSocket>(t.io.get_executor());
  asio::co_spawn(web->executor(), hub.ServeWeb(web), asio::detached);
  web->Push(fmt::format(R"({{"type":"subscribe","sessionId":"{}"}})", id));
  EXPECT_TRUE(WaitFor([&] {
    agent.Push(fmt::format(R"({{"type":"message_update","sessionId":"{}","seq":0}})", id));
    for (const auto& m : web->Written())
      if (m.find(R"("type":"events")") != std::string::npos) return true;
    return false;
  }));
  return web;
}

TEST_F(HubTest, MessagesReadAheadAreHandledInOrderUntilBye) {
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  web->Push(R"({"type":"subscribe","sessionId":"s1"})");
  auto agent = ConnectAgent();
  agent->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 1; })) << "the welcome";
  // Probes until the subscription is in place.
  ASSERT_TRUE(WaitFor([&] {
    agent->Push(R"({"type":"message_update","sessionId":"s1","seq":0})");
    for (const auto& m : web->Written())
      if (m.find(R"("type":"events")") != std::string::npos) return true;
    return false;
  }));

  // More than agentReadAhead messages at once, a session_info among them, then bye and a
  // message after it.
  constexpr int64_t n = 3 * agentReadAhead;
  for (int64_t seq = 1; seq <= n; ++seq) {
    if (seq == n / 2) {
      agent->Push(
          R"({"type":"session_info","sessionId":"s1","session":{"id":"s1","cwd":"/moved"}})");
    }
    agent->Push(fmt::format(R"({{"type":"{}","sessionId":"s1","seq":{},"ts":{}}})",
                            seq % 3 == 0 ? "message_update" : "message", seq, 1000 + seq));
  }
  agent->Push(R"({"type":"bye"})");
  agent->Push(R"({"type":"message","sessionId":"s1","seq":9999,"ts":1})");
  ASSERT_TRUE(WaitFor([&] { return agent->Closed(); }));
  ASSERT_TRUE(WaitFor([&] { return !RelayedSeqs(*web).empty() && RelayedSeqs(*web).back() >= n; }));

  std::vector<int64_t> all(n), stored;
  std::iota(all.begin(), all.end(), 1);
  std::copy_if(all.begin(), all.end(), std::back_inserter(stored),
               [](int64_t seq) { return seq % 3 != 0; });
  EXPECT_EQ(RelayedSeqs(*web), all) << "every event relayed once, in order, nothing after bye";
  std::vector<int64_t> inStore;
  auto page = asio::co_spawn(io, detail::EventsAfter(*store, "s1", 0, 10 * n, asio::use_awaitable),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(page);
  for (const auto& e : *page)
    inStore.push_back(e.Seq);
  EXPECT_EQ(inStore, stored) << "message_update is never stored";
  auto rows = asio::co_spawn(io, store->Sessions(asio::use_awaitable), asio::use_future).get();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Info.Cwd, "/moved");
  EXPECT_EQ((*rows)[0].LastSeq, stored.back());
  EXPECT_FALSE((*rows)[0].OnlineDB) << "bye unregistered the session";

  web->Close();  // the browser leaves the hub, which then lets go of it
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, EventsAfterAQuietSpellStillArrive) {
  // The write task keeps ticking after a tick that wrote and goes to sleep after one that found
  // nothing; a delivery must wake it again, however the gaps fall.
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  web->Push(R"({"type":"subscribe","sessionId":"s1"})");
  auto agent = ConnectAgent();
  agent->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    agent->Push(R"({"type":"message_update","sessionId":"s1","seq":0})");
    for (const auto& m : web->Written())
      if (m.find(R"("type":"events")") != std::string::npos) return true;
    return false;
  }));
  const std::chrono::milliseconds gaps[] = {0ms, webFlushInterval / 2, 3 * webFlushInterval};
  int64_t seq = 0;
  for (auto gap : gaps) {
    for (int k = 0; k < 3; ++k) {
      ++seq;
      agent->Push(fmt::format(R"({{"type":"message","sessionId":"s1","seq":{},"ts":1}})", seq));
      ASSERT_TRUE(WaitFor([&] {
        auto seqs = RelayedSeqs(*web);
        return !seqs.empty() && seqs.back() == seq;
      })) << "seq "
          << seq << " after a gap of " << gap.count() << " ms";
      std::this_thread::sleep_for(gap);  // the quiet spell itself; nothing waits on it
    }
  }
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, ABrowserThatKeepsUpOutlastsABurstLargerThanItsQueue) {
  // Far more events than the 4096 items a browser may have queued, with no tick in between
  // (the period is an hour): only the early flush at webFlushEarly queued items moves them.
  // The agent stays at most webFlushEarly events ahead of what the browser has received, as
  // one that a browser keeps up with does, so the queue never reaches its limit however the
  // threads are scheduled; without the early flush the events would wait for the tick.
  detail::hubTesting::SetWebFlushPeriod(*hub, std::chrono::hours(1));
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  web->Push(R"({"type":"subscribe","sessionId":"s1"})");
  // The reader takes the second message only once the subscription is in place.
  web->Push(R"({"type":"ignored"})");
  ASSERT_TRUE(WaitFor([&] { return web->Unread() == 0; }));
  auto relayed = [&] { return RelayedSeqs(*web); };
  constexpr int64_t n = 3 * webMaxPending;
  int64_t published = 0;
  auto last = [&] {
    auto seqs = relayed();
    return seqs.empty() ? int64_t(0) : seqs.back();
  };
  // Each round tops the agent up to webFlushEarly events ahead (going on past n, so that the
  // last of the n reach the early flush too).
  ASSERT_TRUE(WaitFor([&] {
    if (web->Closed()) return true;
    int64_t got = last();
    if (got >= n) return true;
    for (; published - got < int64_t(webFlushEarly); ++published)
      detail::hubTesting::PublishEvent(*hub, "s1", published + 1,
                                       fmt::format(R"({{"seq":{}}})", published + 1));
    return false;
  }));
  ASSERT_FALSE(web->Closed()) << "the browser was cut off";
  auto seqs = relayed();
  ASSERT_GE(seqs.size(), size_t(n));
  std::vector<int64_t> all(seqs.size());
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(seqs, all);
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, SubscriptionIndexFollowsEveryBrowser) {
  // Browsers subscribe, resubscribe and unsubscribe side by side while events are published;
  // the index ends with each browser under its last subscription, relays reach only those, and
  // a disconnected browser leaves the index.
  struct Case {
    std::vector<std::string> messages;
    std::string watching;  // the session the browser ends up on; empty for none
  };
  auto sub = [](const char* id) {
    return fmt::format(R"({{"type":"subscribe","sessionId":"{}"}})", id);
  };
  const std::string unsub = R"({"type":"unsubscribe"})";
  const std::vector<Case> cases = {
      {{sub("a")}, "a"},
      {{sub("a"), sub("b")}, "b"},
      {{sub("b"), sub("b")}, "b"},
      {{sub("a"), unsub}, ""},
      {{sub("c"), R"({"type":"subscribe"})"}, ""},
      {{unsub, sub("c")}, "c"},
      {{sub("a"), sub("c"), sub("a")}, "a"},
  };
  std::atomic<bool> churn{true};
  std::thread publisher([&] {
    while (churn)
      for (const char* id : {"a", "b", "c"})
        detail::hubTesting::PublishEvent(*hub, id, 0, R"({"seq":0})");
  });
  std::vector<std::shared_ptr<test::FakeWebSocket>> webs;
  for (const auto& c : cases) {
    auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
    asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
    auto msgs = c.messages;
    msgs.push_back(R"({"type":"ignored"})");  // taken only once the others are handled
    web->PushAll(std::move(msgs));
    webs.push_back(web);
  }
  for (auto& web : webs)
    ASSERT_TRUE(WaitFor([&] { return web->Unread() == 0; }));
  churn = false;
  publisher.join();

  std::map<std::string, size_t> want;
  for (const auto& c : cases)
    if (!c.watching.empty()) ++want[c.watching];
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(detail::hubTesting::Subscribers(*hub, id), want[id]) << id;
  EXPECT_EQ(detail::hubTesting::IndexedSessions(*hub), want.size());

  int64_t seq = 0;
  std::map<std::string, int64_t> seqOf;
  for (const char* id : {"a", "b", "c"}) {
    seqOf[id] = ++seq;
    detail::hubTesting::PublishEvent(*hub, id, seq, fmt::format(R"({{"seq":{}}})", seq));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].watching.empty()) continue;
    int64_t expect = seqOf[cases[i].watching];
    ASSERT_TRUE(WaitFor([&] {
      auto seqs = RelayedSeqs(*webs[i]);
      return !seqs.empty() && seqs.back() == expect;
    })) << "case "
        << i;
    EXPECT_EQ(RelayedSeqs(*webs[i]), std::vector<int64_t>{expect}) << "case " << i;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].watching.empty()) {
      EXPECT_TRUE(RelayedSeqs(*webs[i]).empty()) << "case " << i;
    }
  }

  for (auto& web : webs)
    web->Close();
  EXPECT_TRUE(WaitFor([&] { return detail::hubTesting::IndexedSessions(*hub) == 0; }));
  for (auto& web : webs)
    EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, ABrowserGetsOnlyTheEventsOfItsSubscription) {
  // One browser goes through its subscriptions step by step beside another that stays on "a".
  // After each step, one event is published for every session, the one the browser watches
  // last; it must get exactly the events of the session it is on at the time, the other
  // browser every event of "a", and the index must hold each browser under its subscription.
  struct Step {
    std::string message;
    std::string watching;  // the browser's session after it; empty for none
  };
  auto sub = [](const char* id) {
    return fmt::format(R"({{"type":"subscribe","sessionId":"{}"}})", id);
  };
  const std::vector<Step> steps = {
      {sub("b"), "b"},
      {sub("c"), "c"},                                   // switching
      {sub("c"), "c"},                                   // the same again
      {sub("a"), "a"},                                   // beside the other browser
      {R"({"type":"unsubscribe"})", ""},                 //
      {sub("b"), "b"},                                   // after unsubscribing
      {R"({"type":"subscribe"})", ""},                   // no session named
      {sub("a"), "a"},                                   //
      {R"({"type":"hello","sessionId":"b"})", "a"},      // another type changes nothing
      {R"(["subscribe","b"])", "a"},                     // nor a message that is no object
      {R"({"type":"subscribe","sessionId":""})", ""},    // an empty id is none
      {R"({"type":"subscribe","sessionId":"c"})", "c"},  //
  };
  auto serve = [&] {
    auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
    asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
    return web;
  };
  // The reader takes the second message only once the first is handled.
  auto handled = [](test::FakeWebSocket& web, std::string message) {
    web.PushAll({std::move(message), R"({"type":"ignored"})"});
    return WaitFor([&] { return web.Unread() == 0; });
  };
  auto steady = serve();
  ASSERT_TRUE(handled(*steady, sub("a")));
  auto stepper = serve();

  int64_t seq = 0;
  std::vector<int64_t> wantSteady, wantStepper;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    ASSERT_TRUE(handled(*stepper, step.message)) << "step " << i;
    bool own = !step.watching.empty() && step.watching != "a";
    EXPECT_EQ(detail::hubTesting::Subscribers(*hub, "a"), step.watching == "a" ? 2u : 1u)
        << "step " << i;
    for (const char* id : {"b", "c"})
      EXPECT_EQ(detail::hubTesting::Subscribers(*hub, id), step.watching == id ? 1u : 0u)
          << "step " << i << ", " << id;
    EXPECT_EQ(detail::hubTesting::IndexedSessions(*hub), own ? 2u : 1u) << "step " << i;

    // The watched session's event goes last: one wrongly queued before it would arrive first.
    std::vector<std::string> order = {"a", "b", "c"};
    std::stable_partition(order.begin(), order.end(),
                          [&](const std::string& id) { return id != step.watching; });
    for (const auto& id : order) {
      ++seq;
      if (id == "a") wantSteady.push_back(seq);
      if (id == step.watching) wantStepper.push_back(seq);
      detail::hubTesting::PublishEvent(*hub, id, seq, fmt::format(R"({{"seq":{}}})", seq));
    }
    ASSERT_TRUE(WaitFor([&] { return RelayedSeqs(*steady) == wantSteady; }))
        << "step " << i << ": the browser on \"a\" got " << RelayedSeqs(*steady).size();
    if (step.watching.empty()) continue;  // the next event it gets shows it got none now
    ASSERT_TRUE(WaitFor([&] {
      auto got = RelayedSeqs(*stepper);
      return !got.empty() && got.back() == wantStepper.back();
    })) << "step "
        << i;
    EXPECT_EQ(RelayedSeqs(*stepper), wantStepper) << "step " << i;
  }
  ASSERT_FALSE(steps.back().watching.empty()) << "the last step proves the ones before it";

  stepper->Close();
  steady->Close();
  EXPECT_TRUE(WaitFor([&] { return detail::hubTesting::IndexedSessions(*hub) == 0; }));
  EXPECT_TRUE(WaitFor([&] { return stepper.use_count() == 1 && steady.use_count() == 1; }));
}

// The session lists written to a browser, as their "sessions" arrays.
std::vector<boost::json::array> Lists(test::FakeWebSocket& web) {
  std::vector<boost::json::array> out;
  for (const auto& m : web.Written()) {
    auto v = boost::json::parse(m).as_object();
    if (v.at("type").as_string() == "session_list") out.push_back(v.at("sessions").as_array());
  }
  return out;
}

TEST_F(HubTest, AnAgentThatSaysNoValidHelloIsClosed) {
  detail::hubTesting::SetAgentLimits(*hub, 300ms, agentListInterval, storeRetryLimit);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent", {}, true},
      {"events only", {R"({"type":"message","sessionId":"e","seq":1,"ts":1})"}, true},
      {"a hello without a description", {R"({"type":"hello","sessionId":"h"})"}, true},
      {"a valid hello", {kHello}, false},
  };
  std::vector<std::shared_ptr<test::FakeWebSocket>> agents;
  for (const auto& c : cases) {
    agents.push_back(ConnectAgent());
    agents.back()->PushAll(c.messages);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].closed) {
      EXPECT_TRUE(WaitFor([&] { return agents[i]->Closed(); })) << cases[i].name;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].closed) {
      EXPECT_FALSE(agents[i]->Closed()) << cases[i].name;
    }
  }
  // What came before the time ran out is stored all the same.
  auto page = asio::co_spawn(io, detail::EventsAfter(*store, "e", 0, 10, asio::use_awaitable),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 1u);
}

TEST_F(HubTest, EventsAreRelayedAndAcknowledgedOnlyOnceStored) {
  auto agent = ConnectAgent();
  agent->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 1; })) << "the welcome";
  auto web = Watch(*this, *hub, *agent, "s1");
  // The next commits fail, as a full disk or a lock held elsewhere would make them.
  std::atomic<int> refuse{3};
  detail::SetCommitHook(*store, [&] { return refuse.fetch_sub(1) > 0 ? 1 : 0; });
  uint64_t retries = metrics().storeWriteRetries.Value();
  std::vector<std::string> msgs;
  for (int seq = 1; seq <= 3; ++seq)
    msgs.push_back(fmt::format(R"({{"type":"message","sessionId":"s1","seq":{},"ts":1}})", seq));
  msgs.push_back(kHello);  // asks for the "lastSeq" of what is stored
  agent->PushAll(msgs);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 2; })) << "the second welcome";
  auto welcome = boost::json::parse(agent->Written()[1]).as_object();
  EXPECT_EQ(welcome.at("lastSeq").as_int64(), 3) << "acknowledged after the retries stored them";
  // Whatever a browser was sent is in the store: read the store after what the browser got.
  ASSERT_TRUE(WaitFor([&] { return RelayedSeqs(*web).size() == 3; }));
  auto page = asio::co_spawn(io, detail::EventsAfter(*store, "s1", 0, 10, asio::use_awaitable),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 3u);
  EXPECT_EQ(RelayedSeqs(*web), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_GE(metrics().storeWriteRetries.Value() - retries, 3u);
  EXPECT_FALSE(agent->Closed());
  detail::SetCommitHook(*store, {});
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, AStoreThatStaysDownClosesTheAgentWithNothingRelayed) {
  detail::hubTesting::SetAgentLimits(*hub, agentHelloTimeout, agentListInterval, 400ms);
  auto agent = ConnectAgent();
  agent->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 1; }));
  auto web = Watch(*this, *hub, *agent, "s1");
  detail::SetCommitHook(*store, [] { return 1; });
  agent->Push(R"({"type":"message","sessionId":"s1","seq":1,"ts":1})");
  ASSERT_TRUE(WaitFor([&] { return agent->Closed(); })) << "closed, so that the agent sends again";
  detail::SetCommitHook(*store, {});
  EXPECT_TRUE(RelayedSeqs(*web).empty());
  // The agent comes back and sends it again: stored once, relayed once.
  auto again = ConnectAgent();
  again->PushAll({kHello, R"({"type":"message","sessionId":"s1","seq":1,"ts":1})"});
  ASSERT_TRUE(WaitFor([&] { return RelayedSeqs(*web) == std::vector<int64_t>{1}; }));
  auto welcome = boost::json::parse(again->Written().at(0)).as_object();
  EXPECT_EQ(welcome.at("lastSeq").as_int64(), 0);
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, ListsThatOneAgentCausesArePaced) {
  // Its descriptions within one interval cause no list; the end of the connection shows the
  // last of them. An interval that never ends shows that nothing in between was broadcast.
  detail::hubTesting::SetAgentLimits(*hub, agentHelloTimeout, std::chrono::hours(1),
                                     storeRetryLimit);
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  auto agent = ConnectAgent();
  agent->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return agent->Written().size() == 1; }));
  // Every list the hello and the browser asked for is out: what follows is the renames' doing.
  ASSERT_TRUE(WaitFor([&] {
    auto lists = Lists(*web);
    return !detail::hubTesting::ListsBuilding(*hub) && !lists.empty() && lists.back().size() == 1 &&
           lists.back().at(0).as_object().at("online") == true;
  }));
  size_t before = Lists(*web).size();
  auto named = [](const boost::json::array& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const boost::json::value& v) {
      const auto& n = v.as_object().at("name");
      return n.is_string() && n.as_string() == name;
    });
  };
  constexpr int renames = 20;
  for (int i = 0; i < renames; ++i) {
    agent->Push(fmt::format(
        R"({{"type":"session_info","sessionId":"s1","session":{{"id":"s1","name":"rename-{}"}}}})",
        i));
    // One at a time, each stored before the next: a burst spread over many list periods.
    ASSERT_TRUE(WaitFor([&] {
      auto rows = asio::co_spawn(io, store->Sessions(asio::use_awaitable), asio::use_future).get();
      return rows && rows->size() == 1 && (*rows)[0].Info.Name == fmt::format("rename-{}", i);
    }));
  }
  agent->Close();
  auto last = fmt::format("rename-{}", renames - 1);
  ASSERT_TRUE(WaitFor([&] {
    auto lists = Lists(*web);
    return !lists.empty() && named(lists.back(), last);
  }));
  auto lists = Lists(*web);
  size_t between = 0;
  for (size_t k = before; k < lists.size(); ++k) {
    for (int i = 0; i < renames - 1; ++i)
      if (named(lists[k], fmt::format("rename-{}", i))) ++between;
  }
  EXPECT_EQ(between, 0u) << "lists during the interval";
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, AChangeWithinTheIntervalIsBroadcastAtItsEnd) {
  detail::hubTesting::SetAgentLimits(*hub, agentHelloTimeout, 300ms, storeRetryLimit);
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  auto agent = ConnectAgent();
  agent->PushAll(
      {kHello, R"({"type":"session_info","sessionId":"s1","session":{"id":"s1","name":"late"}})"});
  EXPECT_TRUE(WaitFor([&] {
    auto lists = Lists(*web);
    if (lists.empty() || lists.back().empty()) return false;
    const auto& s = lists.back().at(0).as_object();
    return s.at("name") == "late" && s.at("online") == true;
  })) << "the agent's last description, while it is connected";
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, AnOlderListNeverReplacesANewerOne) {
  // Lists are numbered as the builder reads the store; two built side by side may be handed
  // over in either order, and the browser must end with the newer.
  detail::hubTesting::SetWebFlushPeriod(*hub, std::chrono::hours(1));
  auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
  asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
  web->Push(R"({"type":"ignored"})");
  ASSERT_TRUE(WaitFor([&] { return web->Unread() == 0; }));
  const uint64_t base = 1000;  // above whatever the builder numbered
  detail::hubTesting::DeliverSessionList(*hub, "newer", base + 2);
  detail::hubTesting::DeliverSessionList(*hub, "older", base + 1);
  detail::hubTesting::Tick(*hub);
  ASSERT_TRUE(WaitFor([&] { return !web->Written().empty(); }));
  EXPECT_EQ(web->Written(), std::vector<std::string>{"newer"});
  web->Close();
  EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; }));
}

TEST_F(HubTest, ABrowserThatFallsBehindIsClosedWithinItsBounds) {
  // A browser that takes nothing more: its queue never holds more than webMaxPending items or
  // webMaxPendingBytes, and it is closed when the next one would pass either.
  struct Case {
    const char* name;
    size_t eventBytes;
  };
  for (const Case& c : {Case{"small events", 64}, Case{"large events", 256 << 10}}) {
    auto web = std::make_shared<test::FakeWebSocket>(io.get_executor());
    asio::co_spawn(web->executor(), hub->ServeWeb(web), asio::detached);
    web->PushAll({R"({"type":"subscribe","sessionId":"slow"})", R"({"type":"ignored"})"});
    ASSERT_TRUE(WaitFor([&] { return web->Unread() == 0; })) << c.name;
    web->HoldWrites(true);
    std::string pad(c.eventBytes, 'x');
    size_t published = 0;
    size_t limit = std::min(webMaxPending, webMaxPendingBytes / c.eventBytes);
    while (!web->Closed() && published < 4 * limit + 16) {
      ++published;
      detail::hubTesting::PublishEvent(*hub, "slow", int64_t(published),
                                       fmt::format(R"({{"seq":{},"pad":"{}"}})", published, pad));
      ASSERT_LE(hub->QueuedBrowserBytes(), webMaxPendingBytes) << c.name;
    }
    EXPECT_TRUE(WaitFor([&] { return web->Closed(); })) << c.name;
    // What a held write took out of the queue, and the queue itself: at most twice the limit.
    EXPECT_LE(published, 2 * limit + 1) << c.name;
    EXPECT_EQ(hub->QueuedBrowserBytes(), 0u) << c.name;
    web->HoldWrites(false);
    EXPECT_TRUE(WaitFor([&] { return web.use_count() == 1; })) << c.name;
  }
}

TEST(HubEncoding, EventBatchesOfAFlush) {
  // What a browser's write task sends for the events it took at one flush: one "events" message
  // per run of one session, in order, "after" one below the run's first seq, and each payload
  // compacted once when it was queued, its members as the agent wrote them.
  struct In {
    std::string session;
    int64_t seq;
    std::string raw;
  };
  struct Case {
    const char* name;
    std::vector<In> events;
    std::vector<std::string> want;
    size_t maxBytes = webMaxBatchBytes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"a run cut where its events pass the size of a message",
       {{"s", 1, R"({"seq":1})"}, {"s", 2, R"({"seq":2})"}, {"s", 3, R"({"seq":3})"}},
       {R"({"after":0,"events":[{"seq":1},{"seq":2}],"sessionId":"s","type":"events"})",
        R"({"after":2,"events":[{"seq":3}],"sessionId":"s","type":"events"})"},
       20},
      {"an event larger than a message goes alone",
       {{"s", 1, R"({"seq":1,"big":"xxxxxxxxxxxxxxxxxxxxxxxx"})"}, {"s", 2, R"({"seq":2})"}},
       {R"({"after":0,"events":[{"seq":1,"big":"xxxxxxxxxxxxxxxxxxxxxxxx"}],"sessionId":"s","type":"events"})",
        R"({"after":1,"events":[{"seq":2}],"sessionId":"s","type":"events"})"},
       20},
      {"one event",
       {{"s", 5, R"({"seq":5})"}},
       {R"({"after":4,"events":[{"seq":5}],"sessionId":"s","type":"events"})"}},
      {"a run with a gap",
       {{"s", 1, R"({"seq":1})"}, {"s", 2, R"({"seq":2})"}, {"s", 9, R"({"seq":9})"}},
       {R"({"after":0,"events":[{"seq":1},{"seq":2},{"seq":9}],"sessionId":"s","type":"events"})"}},
      {"sessions alternating",
       {{"a", 1, R"({"seq":1})"}, {"b", 1, R"({"seq":1})"}, {"a", 2, R"({"seq":2})"}},
       {R"({"after":0,"events":[{"seq":1}],"sessionId":"a","type":"events"})",
        R"({"after":0,"events":[{"seq":1}],"sessionId":"b","type":"events"})",
        R"({"after":1,"events":[{"seq":2}],"sessionId":"a","type":"events"})"}},
      {"payload compacted, member order kept",
       {{"s", 3, "{ \"z\" : [1, 2],\n \"a\" : {\"k\" : null} }"}},
       {R"({"after":2,"events":[{"z":[1,2],"a":{"k":null}}],"sessionId":"s","type":"events"})"}},
      {"a null payload",
       {{"s", 3, "null"}},
       {R"({"after":2,"events":[null],"sessionId":"s","type":"events"})"}},
      {"seq zero and below",
       {{"s", 0, "{}"}, {"s", -4, "{}"}},
       {R"({"after":-1,"events":[{},{}],"sessionId":"s","type":"events"})"}},
      {"a session id written as a JSON string",
       {{"q\"\\", 1, "{}"}},
       {R"({"after":0,"events":[{}],"sessionId":"q\"\\","type":"events"})"}},
  };
  for (const auto& c : cases) {
    std::vector<detail::sharedEvent> events;
    for (const auto& e : c.events)
      events.push_back(detail::makePendingEvent(e.session, e.seq, e.raw));
    EXPECT_EQ(detail::encodeEventBatches(events, c.maxBytes), c.want) << c.name;
  }
}

TEST(HubEncoding, BatchesSplitByRunOfSession) {
  auto ev = [](std::string session, int64_t seq) {
    return detail::makePendingEvent(session, seq, fmt::format(R"({{ "seq": {} }})", seq));
  };
  std::vector<detail::sharedEvent> events = {ev("a", 7), ev("a", 8), ev("b", 3), ev("a", 9)};
  auto batches = detail::encodeEventBatches(events);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0],
            R"({"after":6,"events":[{"seq":7},{"seq":8}],"sessionId":"a","type":"events"})");
  EXPECT_EQ(batches[1], R"({"after":2,"events":[{"seq":3}],"sessionId":"b","type":"events"})");
  EXPECT_EQ(batches[2], R"({"after":8,"events":[{"seq":9}],"sessionId":"a","type":"events"})");

  // The lowest seq has no seq below it: "after" stays at it instead of overflowing.
  auto low = detail::encodeEventBatches({ev("a", INT64_MIN), ev("a", INT64_MIN + 1)});
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0], fmt::format(R"({{"after":{},"events":[{{"seq":{}}},{{"seq":{}}}],)"
                                R"("sessionId":"a","type":"events"}})",
                                INT64_MIN, INT64_MIN, INT64_MIN + 1));
}

TEST(HubEncoding, DaemonMessagesHaveSortedKeys) {
  EXPECT_EQ(detail::encodeWelcome("s1", 1700000000000, 12),
            R"({"lastSeq":12,"seq":0,"sessionId":"s1","ts":1700000000000,"type":"welcome","v":1})");
  EXPECT_EQ(detail::encodeAbort("s", 5), R"({"sessionId":"s","ts":5,"type":"abort","v":1})");
  EXPECT_EQ(
      detail::encodePrompt("s", 5, "p", " hi <b> "),
      R"({"message":" hi \u003cb\u003e ","promptId":"p","sessionId":"s","ts":5,"type":"prompt","v":1})");
  EXPECT_EQ(detail::encodeSpawnStatus({}), R"({"jobs":[],"type":"spawn_status"})");
  EXPECT_EQ(detail::encodeSessionList({}), R"({"sessions":[],"type":"session_list"})");
}

TEST(HubEncoding, DecodeFrame) {
  auto f = detail::decodeFrame(R"({"type":"x","sessionId":"s","seq":1.5,"ts":"7","v":2})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->typ, "x");
  EXPECT_EQ(f->sessionID, "s");
  EXPECT_EQ(f->seq, 0);
  EXPECT_FALSE(f->seqValid);
  EXPECT_EQ(f->ts, 0);
  for (auto [seq, valid] : std::vector<std::pair<std::string, bool>>{{"1", true},
                                                                     {"9007199254740992", true},
                                                                     {"9007199254740993", false},
                                                                     {"0", false},
                                                                     {"-1", false},
                                                                     {"20.0", false},
                                                                     {"\"27\"", false},
                                                                     {"null", false}}) {
    auto g = detail::decodeFrame(fmt::format(R"({{"sessionId":"s","seq":{}}})", seq));
    ASSERT_TRUE(g) << seq;
    EXPECT_EQ(g->seqValid, valid) << seq;
  }
  auto n = detail::decodeFrame("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->sessionID.empty());
  EXPECT_FALSE(detail::decodeFrame("[1]"));
  EXPECT_FALSE(detail::decodeFrame(""));
}

TEST(HubEncoding, SessionFieldsAreCutAtTheirLimits) {
  // Each field to its limit, at a character boundary, "…" (3 bytes) at the end of a cut one.
  const std::string e = "\xc3\xa9";  // é, two bytes
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "agent", maxSessionNameBytes, "agent"},
      {"at the limit", std::string(256, 'a'), maxSessionNameBytes, std::string(256, 'a')},
      {"one past it", std::string(257, 'a'), maxSessionNameBytes, std::string(253, 'a') + "\u2026"},
      {"two-byte characters", repeat(e, 200), maxSessionNameBytes, repeat(e, 126) + "\u2026"},
      {"a path", std::string(5000, '/'), maxSessionPathBytes, std::string(1021, '/') + "\u2026"},
  };
  for (const auto& c : cases) {
    SessionInfo info{
        .ID = "s", .Name = c.in, .Cwd = c.in, .Model = c.in, .Provider = c.in, .Repo = c.in};
    detail::CapSessionInfo(info);
    bool path = c.limit == maxSessionPathBytes;
    EXPECT_EQ(path ? info.Cwd : *info.Name, c.want) << c.name;
    EXPECT_EQ(path ? *info.Repo : info.Model, c.want) << c.name;
    if (!path) {
      EXPECT_EQ(info.Provider, c.want) << c.name;
    }
    EXPECT_EQ(info.ID, "s");
  }
  SessionInfo none{.ID = "s"};
  detail::CapSessionInfo(none);
  EXPECT_FALSE(none.Name);
  EXPECT_FALSE(none.Repo);
}

}  // namespace
}  // namespace velk
