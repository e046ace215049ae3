#include "common/blocking.h"

#include <algorithm>
#include <thread>

namespace velk {

boost::asio::thread_pool& BlockingPool() {
  // Blocking work waits on peers (GitLab, the Engine, git), not on the CPU, so the pool is
  // larger than the machine.
  static boost::asio::thread_pool pool(std::max(8u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace velk
