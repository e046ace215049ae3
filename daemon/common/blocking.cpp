#include "common/blocking.h"

#include <algorithm>
#include <thread>

#include "common/env.h"
#include "common/guard.h"

namespace velk {

namespace {

struct Pool {
  boost::asio::io_context io;
  // The pool never runs out of work: its threads wait for the next job.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

}  // namespace

boost::asio::io_context& BlockingPool() {
  // Blocking work waits on peers (GitLab, the Engine, git), not on the CPU, so the pool is
  // larger than the machine. Never destroyed: a peer that hangs must not hold up the exit.
  // The threads run the io_context under the last guard, so work that throws ends alone.
  static Pool* pool = [] {
    auto* p = new Pool;
    for (unsigned i = 0, n = std::max(8u, 4 * UsableCPUs()); i < n; ++i) {
      std::thread([p] { RunGuardedLoop(p->io, "blocking pool"); }).detach();
    }
    return p;
  }();
  return pool->io;
}

}  // namespace velk
