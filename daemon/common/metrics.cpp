#include "common/metrics.h"

#include <algorithm>
#include <cassert>

namespace velk {

namespace {

// Seconds: a store transaction takes microseconds to a busy timeout (5 s).
constexpr double storeSecondsBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                         0.025,  0.05,    0.1,    0.5,   1,      5};
// Requests per transaction, up to the store's group limit of 256 writes.
constexpr double groupSizeBounds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
// Seconds: a clone or a container takes a second or two, an image build minutes.
constexpr double spawnSecondsBounds[] = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

}  // namespace

Histogram::Histogram(std::span<const double> bounds) {
  assert(bounds.size() <= maxBuckets && std::is_sorted(bounds.begin(), bounds.end()));
  size_ = std::min(bounds.size(), maxBuckets);
  std::copy_n(bounds.begin(), size_, bounds_.begin());
}

void Histogram::Observe(double v) {
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.begin() + size_, v) -
                                 bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

size_t StatusClassIndex(int status) {
  if (status < 200) return 0;
  if (status >= 500) return 4;
  return static_cast<size_t>(status / 100 - 1);
}

std::string_view SpawnStepName(SpawnStep s) {
  switch (s) {
    case SpawnStep::Clone:
      return "clone";
    case SpawnStep::Build:
      return "build";
    case SpawnStep::Create:
      return "create";
  }
  return "create";
}

Metrics::Metrics()
    : storeTransactionSeconds(storeSecondsBounds),
      storeGroupSize(groupSizeBounds),
      spawnStepSeconds{Histogram(spawnSecondsBounds), Histogram(spawnSecondsBounds),
                       Histogram(spawnSecondsBounds)} {}

RouteCounter& Metrics::Route(std::string_view pattern) {
  size_t n = routeCount_.load();
  for (size_t i = 0; i < n; ++i) {
    if (routes_[i].route == pattern) return routes_[i];
  }
  // More routes than the table holds is a programming error; they share the last slot.
  assert(n < maxRoutes);
  if (n == maxRoutes) return routes_[maxRoutes - 1];
  routes_[n].route = std::string(pattern);
  routeCount_.store(n + 1);
  return routes_[n];
}

Metrics& metrics() {
  static Metrics m;
  return m;
}

}  // namespace velk
