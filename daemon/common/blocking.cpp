#include "common/blocking.h"
#include "common/env.h"

#include <algorithm>
#include <thread>

namespace velk {

boost::asio::thread_pool& BlockingPool() {
  // Blocking work waits on peers (GitLab, the Engine, git), not on the CPU, so the pool is
  // larger than the machine. Never destroyed: a peer that hangs must not hold up the exit.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, 4 * UsableCPUs()));
  return *pool;
}

}  // namespace velk
