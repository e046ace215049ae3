// A wake-up that any thread may give and one coroutine at a time awaits, with a deadline.
//
//   auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
//   ... hand wake to whoever will call wake->Notify() ...
//   bool woken = co_await wake->Wait(deadline);   // or co_await wake->Wait(): no deadline
//
// Its timer lives on a strand of its own and is touched only there, so Notify is safe from any
// thread and the waiter may run on any executor (a bare io_context with several threads
// included); the waiter resumes on its own executor. A Notify that comes before the wait is
// kept and ends the next wait at once; several before one wait end that one only. A waiter
// that must not be woken for nothing keeps, beside the Wake and under its own guard, whether
// it waits, and the notifier notifies only then.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {

class Wake : public std::enable_shared_from_this<Wake> {
 public:
  explicit Wake(boost::asio::any_io_executor ex)
      : strand_(boost::asio::make_strand(std::move(ex))), timer_(strand_) {}

  // Ends the wait in progress, or the next one. Never blocks; any thread.
  void Notify() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
      self->notified_ = true;
      self->timer_.cancel();
    });
  }

  // Until Notify, with no deadline. One waiter at a time, as below.
  boost::asio::awaitable<bool> Wait() { return Wait(std::chrono::steady_clock::time_point::max()); }

  // True when woken by Notify, false when the deadline passed first. One waiter at a time.
  boost::asio::awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline) {
    auto token = boost::asio::use_awaitable;
    // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
    auto initiate = [self = shared_from_this(), deadline](auto handler) {
      auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      boost::asio::dispatch(self->strand_, [self, deadline, handler = std::move(handler),
                                            work = std::move(work)]() mutable {
        self->timer_.expires_at(deadline);
        self->timer_.async_wait([self, handler = std::move(handler),
                                 work = std::move(work)](boost::system::error_code) mutable {
          bool woken = std::exchange(self->notified_, false);
          // Posted, not dispatched: the waiter must not resume inside our strand.
          auto ex = work;
          boost::asio::post(ex, [handler = std::move(handler), work = std::move(work),
                                 woken]() mutable { std::move(handler)(woken); });
        });
        // Notified before the wait began: the cancel above found nothing to end.
        if (self->notified_) self->timer_.cancel();
      });
    };
    co_return co_await boost::asio::async_initiate<decltype(token), void(bool)>(std::move(initiate),
                                                                                token);
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // strand_ only
  bool notified_ = false;            // strand_ only
};

}  // namespace velk
