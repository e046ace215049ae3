// The benchmark's scenarios against a running velkd, and the table they fill.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/daemon.h"
#include "bench/net.h"

namespace velk::bench {

// How big each scenario is; Full() is the benchmark, Smoke() a quick run that only proves the
// code works end to end.
struct Sizes {
  int64_t ceilingEvents;
  int64_t ingest1Events;
  int ingest64Agents;
  int64_t ingest64Events;  // per agent
  int fanoutBrowsers;
  int fanoutRate;  // events per second
  int fanoutSeconds;
  int idleConns;
  int idleSeconds;
  int64_t historyPage;  // events per page, from the middle of ingest-1's session
  int streamBrowsers;
  int64_t streamEvents;
  int fleetAgents;    // saying hello at once
  int fleetBrowsers;  // watching the list; each agent's session has one more, subscribed
  int manySessions;
  int manyBrowsers;  // per session
  int manyRate;      // events per second, per agent
  int manySeconds;
  int longListSessions;  // known and offline before the broadcast
  int longListBrowsers;
  int oneSessionBrowsers;  // all subscribed to one session
  int oneSessionRate;      // events per second
  int oneSessionSeconds;

  static Sizes Full();
  static Sizes Smoke();
};

// One line of the table.
struct Row {
  std::string scenario;
  std::string figure;
  std::string value;
  std::string ratio;   // against the baseline measured in the same run, when there is one
  std::string target;  // empty when the figure has none
  std::optional<bool> met;
};

class Bench {
 public:
  Bench(Pool& pool, Sizes sizes, std::string workDir) : pool_(pool), sizes_(sizes), dir_(workDir) {}

  // Each adds its rows; an error means the scenario could not be run at all.
  Status Ceiling();
  Status Ingest1(Daemon& d);
  Status History(Daemon& d);
  Status Ingest64(Daemon& d);
  Status Stream(Daemon& d);
  Status FanOut(Daemon& d);
  Status Idle(Daemon& d);
  // Each on a fresh daemon of its own.
  Status Fleet(Daemon& d);
  Status Many(Daemon& d);
  Status LongList(Daemon& d);
  Status OneSession(Daemon& d);

  // Idle's browsers stay open until this is called: call it once that daemon has stopped, so
  // that 10,000 removals, each followed by a session-list broadcast, load nothing.
  void CloseIdle() {
    if (closeIdle_) closeIdle_();
  }

  // A row for a scenario that failed.
  void Failed(const std::string& scenario, const Error& err);

  const std::vector<Row>& rows() const { return rows_; }

 private:
  Pool& pool_;
  Sizes sizes_;
  std::string dir_;
  std::vector<Row> rows_;
  double perStatement_ = 0;  // the ceiling, events/s
  std::function<void()> closeIdle_;
};

}  // namespace velk::bench
