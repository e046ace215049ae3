/*
 * Walks /proc and collects the exit status of each zombie whose parent is this process, except
 * keep. The stat text of a numbered entry gives its parent and state, and only a match is passed
 * to waitpid, by its own pid, so that the status of keep is left for whoever waits on it.
 */
#include "agent/reaper.h"

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velk::agent {

namespace {

// The parent and state of a process, from /proc/<pid>/stat: "pid (comm) S ppid ...", where comm
// may itself hold blanks and parentheses.
bool parentAndState(pid_t pid, pid_t& ppid, char& state) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The last ")" ends comm: in "7 (a) b) Z 1" the state is two places after it, the parent four.
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 4 > s.size()) return false;
  state = s[close + 2];
  const char* p = s.data() + close + 4;
  return std::from_chars(p, s.data() + s.size(), ppid).ec == std::errc();
}

}  // namespace

void ReapOrphans(pid_t keep) {
  pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    if (pid == keep) continue;
    pid_t ppid = 0;
    char state = 0;
    if (parentAndState(pid, ppid, state) && ppid == self && state == 'Z') {
      int status = 0;
      (void)::waitpid(pid, &status, WNOHANG);
    }
  }
}

}  // namespace velk::agent
