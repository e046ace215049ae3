// The daemon's metrics: counters, gauges and fixed-bucket histograms made of atomics, so that
// the hot paths (every event, every store request) only add to a number, with no lock and no
// allocation. The api renders them as Prometheus text (GET /api/metrics); every other subsystem
// only increments. Any thread.
//
// One process-wide set, metrics(), with every metric a member: the names are fixed at build
// time, and so are the label values (route patterns, status classes, spawn steps).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velk {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted into buckets with fixed upper bounds (ascending; an implicit +Inf bucket
// follows the last), with their count and sum. A reader may see a count and a sum that differ by
// the observations in flight; Prometheus tolerates that.
class Histogram {
 public:
  static constexpr size_t maxBuckets = 16;
  explicit Histogram(std::span<const double> bounds);

  void Observe(double v);
  void ObserveSeconds(std::chrono::steady_clock::duration d) {
    Observe(std::chrono::duration<double>(d).count());
  }

  std::span<const double> Bounds() const { return {bounds_.data(), size_}; }
  // Observations at or below Bounds()[i] (not cumulative); index size() is the +Inf bucket.
  uint64_t BucketCount(size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::array<double, maxBuckets> bounds_{};
  size_t size_ = 0;
  std::array<std::atomic<uint64_t>, maxBuckets + 1> counts_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// The five classes of an HTTP status: "1xx" to "5xx".
inline constexpr size_t httpStatusClasses = 5;
size_t StatusClassIndex(int status);  // 0 for 1xx (and anything below), 4 for 5xx and above

// HTTP requests answered under one route pattern, by status class.
struct RouteCounter {
  std::string route;  // the pattern as registered ("GET /api/sessions/{id}/events")
  std::array<Counter, httpStatusClasses> byClass;
};

// The spawn steps whose durations are kept.
enum class SpawnStep { Clone, Build, Create };
inline constexpr size_t spawnSteps = 3;
std::string_view SpawnStepName(SpawnStep s);

struct Metrics {
  Metrics();

  Gauge agentsConnected;    // agent WebSockets open now
  Gauge browsersConnected;  // browser WebSockets open now
  Counter eventsStored;     // events the store accepted (duplicates included: INSERT OR IGNORE)
  Counter eventsRelayed;    // events offered to the browsers, "message_update" left out
  Counter messageUpdatesRelayed;      // "message_update" messages offered to the browsers
  Counter browsersDropped;            // browsers closed as too slow: their queue was full
  Counter storeWriteFailures;         // store writes of agent traffic that failed
  Counter storeWriteRetries;          // and were tried again
  Counter sessionListFailures;        // reads of the session list that failed
  Gauge storeQueued;                  // requests waiting for the store's thread
  Histogram storeTransactionSeconds;  // one write, or one group of writes, BEGIN to COMMIT
  Histogram storeGroupSize;           // requests per write transaction
  std::array<Histogram, spawnSteps> spawnStepSeconds;
  Counter engineErrors;  // Engine requests that failed (a 404 answer is not counted)
  Counter gitlabErrors;  // GitLab requests that failed or were answered with an error status

  // Routes register themselves once at start-up, before serving; at most maxRoutes of them.
  static constexpr size_t maxRoutes = 32;
  RouteCounter& Route(std::string_view pattern);  // start-up only: finds or adds
  std::span<const RouteCounter> Routes() const { return {routes_.data(), routeCount_.load()}; }

 private:
  std::array<RouteCounter, maxRoutes> routes_;
  std::atomic<size_t> routeCount_{0};
};

Metrics& metrics();

}  // namespace velk
