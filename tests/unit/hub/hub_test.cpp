#include "hub/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "unit/hub/fake_websocket.h"

namespace velk {
namespace {

namespace asio = boost::asio;

// Polls cond until it holds; fails the test after the deadline.
template <class F>
bool WaitFor(F cond, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("hub_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    auto s = OpenStore((dir / "velk.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
    hub = NewHub(store);
    work.emplace(asio::make_work_guard(io));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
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
  for (size_t i = 0; i < agentSendQueue; ++i) ASSERT_TRUE(Prompt("s1")) << i;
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

TEST_F(HubTest, PromptWaitingForRoomEndsWhenTheConnectionDrops) {
  auto ws = ConnectAgent();
  ws->Push(kHello);
  ASSERT_TRUE(WaitFor([&] { return ws->Written().size() == 1; }));
  ws->HoldWrites(true);
  ASSERT_TRUE(Prompt("s1"));
  ASSERT_TRUE(WaitFor([&] { return ws->Holding(); }));
  for (size_t i = 0; i < agentSendQueue; ++i) ASSERT_TRUE(Prompt("s1"));
  auto waiting = asio::co_spawn(io, hub->Prompt("s1", "x"), asio::use_future);
  ws->Close();  // the read loop ends and drops the connection
  Status st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOffline()));
}

TEST(HubEncoding, BatchesSplitByRunOfSession) {
  auto raw = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  std::vector<detail::pendingEvent> events = {
      {"a", 7, raw(R"({"seq":7})")}, {"a", 8, raw(R"({"seq":8})")}, {"b", 3, raw(R"({"seq":3})")},
      {"a", 9, raw(R"({"seq":9})")}};
  auto batches = detail::encodeEventBatches(events);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], R"({"after":6,"events":[{"seq":7},{"seq":8}],"sessionId":"a","type":"events"})");
  EXPECT_EQ(batches[1], R"({"after":2,"events":[{"seq":3}],"sessionId":"b","type":"events"})");
  EXPECT_EQ(batches[2], R"({"after":8,"events":[{"seq":9}],"sessionId":"a","type":"events"})");
}

TEST(HubEncoding, DaemonMessagesHaveSortedKeys) {
  EXPECT_EQ(detail::encodeWelcome("s1", 1700000000000, 12),
            R"({"lastSeq":12,"seq":0,"sessionId":"s1","ts":1700000000000,"type":"welcome","v":1})");
  EXPECT_EQ(detail::encodeAbort("s", 5), R"({"sessionId":"s","ts":5,"type":"abort","v":1})");
  EXPECT_EQ(detail::encodePrompt("s", 5, "p", " hi <b> "),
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
  EXPECT_EQ(f->ts, 0);
  auto n = detail::decodeFrame("null");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->sessionID.empty());
  EXPECT_FALSE(detail::decodeFrame("[1]"));
  EXPECT_FALSE(detail::decodeFrame(""));
}

}  // namespace
}  // namespace velk
