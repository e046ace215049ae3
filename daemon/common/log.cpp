/*
 * Stamps a message with the local time and hands it to standard error unbuffered; the fatal
 * variant then ends the process.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace velk {

namespace detail {

std::string FormatLogEntry(std::string_view message, long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(message);
  // The stamp ends in a space, so back() is valid even for an empty message.
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace detail

void LogLine(std::string_view message) {
  std::string entry = detail::FormatLogEntry(message, std::time(nullptr));
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write is retried; on other errors the rest of the entry is dropped.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  // _Exit runs no destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace velk
