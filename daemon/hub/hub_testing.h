// Test access to the hub: its subscription index, its limits of time, the browsers' lists and
// flushes, and relaying an event without an agent.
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
  // The agents' limits of time (agentHelloTimeout, agentListInterval, storeRetryLimit); set
  // before any agent connects.
  static void SetAgentLimits(Hub& h, std::chrono::milliseconds helloTimeout,
                             std::chrono::milliseconds listInterval,
                             std::chrono::milliseconds retryLimit) {
    h.helloTimeout_ = helloTimeout;
    h.listInterval_ = listInterval;
    h.retryLimit_ = retryLimit;
  }
  // Hands every browser a session list numbered gen, as the list builder does.
  static void DeliverSessionList(Hub& h, std::string list, uint64_t gen) {
    auto msg = std::make_shared<const std::string>(std::move(list));
    for (auto& c : h.webClients())
      c->deliverSessionList(msg, gen);
  }
  // Whether the list builder runs (a list is being built, or is wanted).
  static bool ListsBuilding(Hub& h) {
    std::lock_guard lock(h.listMu_);
    return h.listBuilding_;
  }
  // The flush clock's tick, for every browser at once.
  static void Tick(Hub& h) {
    for (auto& c : h.webClients())
      c->tick();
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
