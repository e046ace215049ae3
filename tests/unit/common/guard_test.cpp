// The last guards: a handler or a blocking job that throws ends alone, and the loop, the pool
// and the other work go on.
#include "common/guard.h"

#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.h"
#include "unit/support/support.h"

namespace velk {
namespace {

namespace asio = boost::asio;

TEST(GuardTest, RunLoopDropsAThrowingHandlerAndRunsTheRest) {
  asio::io_context io;
  int ran = 0;
  asio::post(io, [] { throw std::length_error("field value too large"); });
  asio::post(io, [&] { ++ran; });
  asio::post(io, [] { throw 7; });  // not even a std::exception
  asio::post(io, [&] { ++ran; });
  uint64_t before = GuardedFailures();
  RunGuardedLoop(io, "test io");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(GuardedFailures() - before, 2u);
}

TEST(GuardTest, RunGuardedTellsWhetherTheBodyReturned) {
  EXPECT_TRUE(RunGuarded("job", [] {}));
  EXPECT_FALSE(RunGuarded("job", [] { throw std::runtime_error("boom"); }));
}

TEST(GuardTest, DetachedCoroutineExceptionIsCountedNotLost) {
  asio::io_context io;
  uint64_t before = GuardedFailures();
  auto fails = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  asio::co_spawn(io, fails(), LogException{"test coroutine"});
  io.run();
  EXPECT_EQ(GuardedFailures() - before, 1u);
}

TEST(GuardTest, BlockingPoolOutlivesAThrowingJob) {
  uint64_t before = GuardedFailures();
  auto throws = []() -> int { throw std::runtime_error("boom"); };
  auto broken = PostBlocking(throws, asio::use_future);
  // The waiter is let go (its promise broken), not left waiting for ever.
  EXPECT_THROW(broken.get(), std::future_error);
  // The promise breaks while the pool thread unwinds, before its guard counts the failure.
  EXPECT_TRUE(testing::WaitFor([&] { return GuardedFailures() - before >= 1; }));
  EXPECT_EQ(GuardedFailures() - before, 1u);
  // The pool runs jobs afterwards as before, one per thread at once included.
  std::vector<std::future<int>> jobs;
  for (int i = 0; i < 32; ++i) {
    auto one = [] { return 1; };
    jobs.push_back(PostBlocking(one, asio::use_future));
  }
  int sum = 0;
  for (auto& j : jobs)
    sum += j.get();
  EXPECT_EQ(sum, 32);
}

}  // namespace
}  // namespace velk
