// The stop switch of one model run, shared by the agent's I/O thread (which pulls it on an
// abort or a shutdown) and the run's own thread (which waits on it between steps).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velk::agent {

class RunControl {
 public:
  using Clock = std::chrono::steady_clock;

  // Any thread; idempotent.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }
  bool Cancelled() const { return cancelled_.load(); }

  // Wakes a waiter so that it checks its condition again (after the condition changed).
  void Poke() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  // Waits until done() holds, the deadline passes, or (unless ignoreCancel) Cancel is called.
  // done is checked under the lock: whoever makes it true must Poke afterwards.
  template <class Pred>
  void WaitUntil(Clock::time_point deadline, Pred done, bool ignoreCancel = false) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return done() || (!ignoreCancel && cancelled_.load()); });
  }
  // A pause that a Cancel cuts short; true when it was cancelled.
  bool Sleep(Clock::duration d) {
    WaitUntil(Clock::now() + d, [] { return false; });
    return Cancelled();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};  // written under mu_, so that no waiter misses it
};

}  // namespace velk::agent
