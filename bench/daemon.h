// A velkd of the benchmark's own: started on a free loopback port with a fresh database in a
// temporary directory, its output collected, stopped with SIGTERM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/net.h"
#include "common/error.h"

namespace velk::bench {

class Daemon {
 public:
  // Starts velkd from binary with its database under dir and waits (up to 30 s) until it
  // accepts connections. cpus (taskset's list, e.g. "0,1"): the CPUs it alone may run on, set
  // before it starts, so that it sizes its thread pool from them; empty: the benchmark's own.
  static Result<std::unique_ptr<Daemon>> Start(const std::string& binary, const std::string& dir,
                                               const std::string& cpus = {});
  ~Daemon();

  const Endpoint& endpoint() const { return ep_; }
  const std::string& db() const { return db_; }
  int pid() const;

  // SIGTERM, then waits for the exit; the exit status as an error when it was not clean.
  Status Stop();
  // The last lines it printed.
  std::string Output() const;

 private:
  struct Impl;
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Endpoint ep_;
  std::string db_;
};

// Resident memory (VmRSS) and CPU time used so far (utime + stime) of a process.
int64_t ResidentKiB(int pid);
double CpuSeconds(int pid);

}  // namespace velk::bench
