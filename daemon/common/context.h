// Cancellation of a piece of work that serves one HTTP request: the server cancels a request's
// context when its client goes away, and long blocking operations (a GitLab request, an Engine
// call) poll it so they stop instead of finishing for nobody.
#pragma once

#include <atomic>
#include <memory>

namespace velk {

class Context {
 public:
  bool Done() const { return done_.load(std::memory_order_acquire); }
  void Cancel() { done_.store(true, std::memory_order_release); }

  // A context that is never cancelled.
  static std::shared_ptr<Context> Background() { return std::make_shared<Context>(); }

 private:
  std::atomic<bool> done_{false};
};

using ContextPtr = std::shared_ptr<const Context>;

}  // namespace velk
