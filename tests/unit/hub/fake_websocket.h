// A WebSocket for in-process tests: the test pushes incoming messages and reads what was
// written; writes can be held to play a peer that stops reading.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/websocket.h"

namespace velk::test {

// Plays a socket whose peer is the test: calls from the test thread change state under a mutex,
// then post a wake-up to the strand, where the suspended read or write looks at that state again.
// The two timers serve as condition variables and are not meant to expire. No wake-up gets lost as
// long as Read and WriteText run on executor(), because the posted cancel cannot run between their
// check and their wait. Instances must be owned by a shared_ptr.
class FakeWebSocket : public http::WebSocket, public std::enable_shared_from_this<FakeWebSocket> {
 public:
  explicit FakeWebSocket(boost::asio::any_io_executor ex)
      : strand_(boost::asio::make_strand(ex)), readWake_(strand_), writeWake_(strand_) {}

  boost::asio::any_io_executor executor() override { return strand_; }
  void SetReadLimit(size_t) override {}

  boost::asio::awaitable<Result<Message>> Read() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Checked before the queue, so messages still unread at Close are not delivered.
        if (closed_) co_return Fail(Error("closed"));
        if (!incoming_.empty()) {
          Message m{std::move(incoming_.front()), false};
          incoming_.pop_front();
          co_return m;
        }
      }
      // Setting the expiry cancels a wait already pending on this timer, so allow one reader at a
      // time.
      readWake_.expires_at(boost::asio::steady_timer::time_point::max());
      // as_tuple turns the cancellation into a plain result instead of an exception, and the loop
      // then checks again.
      co_await readWake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::awaitable<Status> WriteText(std::string_view data,
                                           std::chrono::milliseconds) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(Error("closed"));
        if (!holdWrites_) {
          held_ = false;
          written_.emplace_back(data);
          co_return Status{};
        }
        // A held write is not in written_ yet; data must stay valid until it resumes.
        held_ = true;
      }
      writeWake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await writeWake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }

  // ---- test side ----
  void Push(std::string msg) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(msg));
    }
    Wake();
  }
  // Several messages at once: the reader finds them all waiting.
  void PushAll(std::vector<std::string> msgs) {
    {
      std::lock_guard lock(mu_);
      for (auto& m : msgs)
        incoming_.push_back(std::move(m));
    }
    Wake();
  }
  void HoldWrites(bool hold) {
    {
      std::lock_guard lock(mu_);
      holdWrites_ = hold;
    }
    Wake();
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Pushed messages the reader has not taken yet.
  size_t Unread() {
    std::lock_guard lock(mu_);
    return incoming_.size();
  }
  // True while a write is being held.
  bool Holding() {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Wake() {
    // The captured pointer keeps the socket alive until the handler has run, which briefly raises
    // its use_count.
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->readWake_.cancel();
      self->writeWake_.cancel();
    });
  }

  // Declared before the timers, which are constructed from it.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer readWake_, writeWake_;
  std::mutex mu_;
  std::deque<std::string> incoming_;
  std::vector<std::string> written_;
  bool holdWrites_ = false;
  bool held_ = false;
  bool closed_ = false;
};

}  // namespace velk::test
