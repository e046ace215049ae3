// Last guards: the places where an exception would otherwise end the process (the top of a
// thread, an io_context's run loop, a detached coroutine). Each logs the exception, lets only
// the work concerned end (a connection, a request, a job) and carries on.
//
// They are the net under the code, not a way to report errors: errors cross subsystem
// boundaries as std::expected, and a guard that fires has found a fault to fix at its cause.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace velk {

namespace detail {
// Logs "<what>: <exception text>" and counts the failure. Never throws.
void LogGuardedFailure(std::string_view what, std::exception_ptr e) noexcept;
}  // namespace detail

// Runs fn(); an exception it throws is logged as "<what>: <text>" and stopped here. True when
// fn returned normally. For the body of a thread, or a job, that serves others.
template <class F>
bool RunGuarded(std::string_view what, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    detail::LogGuardedFailure(what, std::current_exception());
    return false;
  }
}

// Runs io until it runs out of work or is stopped, on the calling thread. A handler that throws
// is logged ("<what>: <text>") and dropped, and with it whatever it held: the coroutine it would
// have resumed (so the connection or request it served ends); the loop goes on.
void RunGuardedLoop(boost::asio::io_context& io, std::string_view what);

// A co_spawn completion handler for coroutines nobody waits for: an exception the coroutine let
// out is logged as "<what>: <text>" instead of vanishing. what must outlive the coroutine (a
// string literal).
struct LogException {
  std::string_view what;
  void operator()(std::exception_ptr e) const noexcept {
    if (e) detail::LogGuardedFailure(what, e);
  }
};

// Exceptions the guards have stopped since the process started: 0 in a sound run. Tests and the
// fuzz targets check it.
uint64_t GuardedFailures() noexcept;

}  // namespace velk
