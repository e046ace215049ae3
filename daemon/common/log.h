// The daemon's log: standard error, "YYYY/MM/DD HH:MM:SS message" in local time, one line per
// entry. Each entry is written with a single write(2), so lines from many threads never mix.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace velk {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);  // logs, then exits with status 1

template <class... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {
// The entry as written: time stamp, message, and a line break unless it already ends in one.
std::string FormatLogEntry(std::string_view message, long long unixSeconds);
}  // namespace detail

}  // namespace velk
