#include "common/guard.h"

#include <atomic>
#include <string>

#include "common/log.h"

namespace velk {

namespace {
std::atomic<uint64_t> failures{0};
}  // namespace

namespace detail {

void LogGuardedFailure(std::string_view what, std::exception_ptr e) noexcept {
  failures.fetch_add(1, std::memory_order_relaxed);
  try {
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
    } catch (...) {
    }
    Log("{}: {}", what, text);
  } catch (...) {
    // Out of memory while logging: the count above still records it.
  }
}

}  // namespace detail

void RunGuardedLoop(boost::asio::io_context& io, std::string_view what) {
  // After a handler throws, run() may be called again straight away: the io_context is not
  // stopped and the other threads running it were not disturbed.
  while (!RunGuarded(what, [&io] { io.run(); })) {
  }
}

uint64_t GuardedFailures() noexcept {
  return failures.load(std::memory_order_relaxed);
}

}  // namespace velk
