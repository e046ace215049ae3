// Test access to the hub's subscription index and its browser batch period.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "hub/conn.h"
#include "hub/hub.h"

namespace velk::detail {

struct hubTesting {
  // Browsers the index holds under the session.
  static size_t Subscribers(Hub& h, const std::string& id) {
    std::lock_guard lock(h.mu_);
    auto it = h.subs_.find(id);
    return it == h.subs_.end() ? 0 : it->second.members.size();
  }
  // The browser batch period (webFlushInterval); set before any browser connects.
  static void SetWebFlushPeriod(Hub& h, std::chrono::milliseconds period) {
    h.webFlushPeriod_ = period;
  }
  // Sessions with at least one browser in the index.
  static size_t IndexedSessions(Hub& h) {
    std::lock_guard lock(h.mu_);
    return h.subs_.size();
  }
};

}  // namespace velk::detail
