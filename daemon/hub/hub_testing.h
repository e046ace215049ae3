// Test access to the hub: its subscription index, its browser batch period, and relaying an
// event without an agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
  // Offers one event to the browsers subscribed to its session, as an agent's relayed event
  // would be (raw: a JSON object or null). Never waits; any thread.
  static void PublishEvent(Hub& h, const std::string& sessionID, int64_t seq,
                           const std::string& raw) {
    {
      std::lock_guard lock(h.mu_);
      if (!h.subs_.contains(sessionID)) return;
    }
    std::vector<sharedEvent> events{makePendingEvent(sessionID, seq, raw)};
    if (auto list = h.subscribersOf(events)) {
      for (const auto& c : *list)
        c->deliverEvents(events);
    }
  }
};

}  // namespace velk::detail
