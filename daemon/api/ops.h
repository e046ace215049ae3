// The metrics page's rendering. Internal to the API subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/metrics.h"

namespace velk::detail {

struct ProcessFigures {
  int64_t residentBytes = 0;
  int64_t openFds = 0;
};

// The figures a scrape gathers from the hub, the spawner and the process.
struct MetricsSnapshot {
  bool sessionsRead = true;  // the store answered: the two below are known
  int64_t sessionsKnown = 0;
  int64_t sessionsOnline = 0;
  bool storeOK = true;  // the health check's verdict on the store
  int64_t browserQueuedBytes = 0;
  int64_t agentReadBytes = 0;
  std::map<std::string, int64_t> jobsByState;
  ProcessFigures process;
};

// The Prometheus text exposition (version 0.0.4) of every metric.
std::string RenderMetrics(const Metrics& m, const MetricsSnapshot& s);

}  // namespace velk::detail
