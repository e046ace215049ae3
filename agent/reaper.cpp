#include "agent/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velk::agent {

namespace {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
};

// A small file of /proc, read with plain read(2): a stream would throw when the process ends
// between the open and the read (ESRCH), and nothing here may throw.
std::string readProc(pid_t pid, const char* what) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The parent and state of a process, from /proc/<pid>/stat: "pid (comm) S ppid ...", where comm
// may itself hold blanks and parentheses.
std::optional<ProcStat> readStat(pid_t pid) {
  std::string s = readProc(pid, "stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 4 > s.size()) return std::nullopt;
  ProcStat st{.pid = pid, .state = s[close + 2]};
  const char* p = s.data() + close + 4;
  if (std::from_chars(p, s.data() + s.size(), st.ppid).ec != std::errc()) return std::nullopt;
  return st;
}

// Every process's stat. With readdir rather than a directory iterator, whose increment throws
// when /proc changes under it: nothing here may throw, in a guard or on the agent's I/O thread.
std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    if (auto st = readStat(pid)) out.push_back(*st);
  }
  ::closedir(d);
  return out;
}

std::string commOf(pid_t pid) {
  std::string s = readProc(pid, "comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Sends sig to every live process below root; gives how many there were.
size_t signalTree(pid_t root, int sig) {
  auto pids = detail::Descendants(root);
  for (pid_t p : pids)
    (void)::kill(p, sig);
  return pids.size();
}

// ---- the guard ----

void say(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A background command's output file, kept to maxBackgroundLogBytes: past it, the older half
// goes and a line says how much went.
class Log {
 public:
  explicit Log(int fd) : fd_(fd) {}
  void Append(std::string_view data) {
    if (fd_ < 0) return;
    if (size_ + data.size() > maxBackgroundLogBytes) dropOlderHalf(data.size());
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n > 0) size_ += static_cast<size_t>(n);
  }

 private:
  void dropOlderHalf(size_t incoming) {
    size_t keep = std::min(size_, maxBackgroundLogBytes / 2);
    if (incoming >= maxBackgroundLogBytes / 2) keep = 0;
    std::string kept(keep, '\0');
    ssize_t got = keep ? ::pread(fd_, kept.data(), keep, static_cast<off_t>(size_ - keep)) : 0;
    kept.resize(got > 0 ? static_cast<size_t>(got) : 0);
    dropped_ += size_ - kept.size();
    std::string head = fmt::format("[... {} earlier bytes of output dropped ...]\n", dropped_);
    (void)::pwrite(fd_, head.data(), head.size(), 0);
    (void)::pwrite(fd_, kept.data(), kept.size(), static_cast<off_t>(head.size()));
    size_ = head.size() + kept.size();
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
  }
  int fd_;
  size_t size_ = 0;
  size_t dropped_ = 0;
};

[[noreturn]] void guardUsage() {
  say(2, "velk-agent --guard AGENT_PID GRACE_MS command|tool|background [LOG] -- PROGRAM ...\n");
  ::_exit(2);
}

// Ends the guard as its command ended: the same exit status, or death by the same signal.
[[noreturn]] void exitAs(std::optional<int> status) {
  if (!status) ::_exit(127);
  if (WIFEXITED(*status)) ::_exit(WEXITSTATUS(*status));
  int sig = WTERMSIG(*status);
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);  // the command may have dumped core; the guard need not
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

std::string leftoverNote(const std::vector<pid_t>& pids) {
  std::map<std::string, int> names;
  for (pid_t p : pids)
    ++names[commOf(p)];
  std::string list;
  for (const auto& [n, k] : names) {
    if (!list.empty()) list += ", ";
    list += k > 1 ? fmt::format("{} x{}", n, k) : n;
  }
  return fmt::format(
      "\n[the command left {} process{} running ({}); ended now that the command is done. To keep "
      "a process running, start it with bash's \"background\": true]\n",
      pids.size(), pids.size() == 1 ? "" : "es", list);
}

}  // namespace

Command Guarded(const GuardSpec& spec, Command cmd, GuardMode mode, const std::string& logPath) {
  if (spec.Program.empty()) return cmd;
  std::vector<std::string> args = {spec.Program, "--guard", std::to_string(::getpid()),
                                   std::to_string(spec.Grace.count()),
                                   mode == GuardMode::Command ? "command"
                                   : mode == GuardMode::Tool  ? "tool"
                                                              : "background"};
  if (mode == GuardMode::Background) args.push_back(logPath);
  args.push_back("--");
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  cmd.Args = std::move(args);
  cmd.OwnProcessGroup = true;
  return cmd;
}

void RunGuard(int argc, char** argv) {
  if (argc < 5) guardUsage();
  pid_t agent = 0;
  int64_t graceMs = 0;
  std::string_view a0 = argv[0], a1 = argv[1];
  if (std::from_chars(a0.data(), a0.data() + a0.size(), agent).ec != std::errc() ||
      std::from_chars(a1.data(), a1.data() + a1.size(), graceMs).ec != std::errc()) {
    guardUsage();
  }
  std::string_view mode = argv[2];
  int i = 3;
  const char* logPath = nullptr;
  if (mode == "background") {
    logPath = argv[i++];
  } else if (mode != "command" && mode != "tool") {
    guardUsage();
  }
  if (i >= argc || std::string_view(argv[i]) != "--" || i + 1 >= argc) guardUsage();
  char** program = argv + i + 1;

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
    sigaddset(&set, s);
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) ::_exit(126);
  // The agent's end, however it comes, is a SIGTERM here. If it ended before this line, the
  // agent is no longer our parent: nothing is started then.
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != agent) ::_exit(125);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  int out[2] = {-1, -1};
  int logFd = -1;
  if (logPath) {
    logFd = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      say(2, fmt::format("velk-agent guard: {}: {}\n", logPath, std::strerror(errno)));
      ::_exit(126);
    }
    // The agent's end of our output closes: it waits for the exit status only.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    (void)::dup2(devnull, 1);
    (void)::dup2(devnull, 2);
  }
  Log log(logFd);
  auto tell = [&](std::string_view text) {
    if (logFd >= 0) {
      log.Append(text);
    } else {
      say(1, text);
    }
  };

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (logPath) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, program[0], &actions, &attr, program, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out[1] >= 0) ::close(out[1]);
  if (rc != 0) {
    tell(fmt::format("velk-agent guard: cannot start {}: {}\n", program[0], std::strerror(rc)));
    ::_exit(127);
  }

  using Clock = std::chrono::steady_clock;
  const bool keepsTree = logPath != nullptr;
  std::optional<int> status;                // the command's, once reaped
  std::optional<Clock::time_point> killAt;  // ending: SIGKILL to what is left at this time
  bool children = true;
  int pipeFd = out[0];
  auto beginEnding = [&] {
    if (killAt) return;
    signalTree(::getpid(), SIGTERM);
    killAt = Clock::now() + std::chrono::milliseconds(graceMs);
  };
  char buf[64 * 1024];
  while (children || pipeFd >= 0) {
    int timeout = -1;
    if (killAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {pipeFd, POLLIN, 0}};
    int n = ::poll(fds, pipeFd >= 0 ? 2 : 1, children ? timeout : 0);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo != SIGCHLD) beginEnding();
      }
    }
    if (pipeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(pipeFd, buf, sizeof buf);
      if (got > 0) {
        log.Append(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        ::close(pipeFd);
        pipeFd = -1;
      }
    }
    for (;;) {
      int st = 0;
      pid_t p = ::waitpid(-1, &st, WNOHANG);
      if (p > 0) {
        if (p == child) status = st;
        continue;
      }
      children = p == 0;  // -1 with ECHILD: none left
      break;
    }
    if (status && !killAt && !keepsTree && children) {
      auto left = detail::Descendants(::getpid());
      if (!left.empty() && mode == "tool") tell(leftoverNote(left));
      beginEnding();
    }
    if (killAt && Clock::now() >= *killAt) {
      signalTree(::getpid(), SIGKILL);
      killAt = Clock::now() + guardSweepInterval;
    }
    // Nothing of the tree is left to write into the pipe; what it holds is read above.
    if (!children && pipeFd >= 0 && n == 0) {
      ::close(pipeFd);
      pipeFd = -1;
    }
  }
  exitAs(status);
}

void ReapOrphans() {
  const pid_t self = ::getpid();
  const std::string own = commOf(self);
  for (const auto& p : allProcesses()) {
    if (p.ppid != self || p.state != 'Z' || commOf(p.pid) == own) continue;
    int status = 0;
    (void)::waitpid(p.pid, &status, WNOHANG);
  }
}

void EndStrays() {
  const pid_t self = ::getpid();
  const std::string own = commOf(self);
  for (const auto& p : allProcesses()) {
    if (p.ppid != self || p.state == 'Z' || commOf(p.pid) == own) continue;
    signalTree(p.pid, SIGKILL);
    (void)::kill(p.pid, SIGKILL);
  }
}

namespace detail {

std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, const ProcStat*> byParent;
  auto procs = allProcesses();
  for (const auto& p : procs)
    byParent.emplace(p.ppid, &p);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = byParent.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      const ProcStat& c = *it->second;
      if (c.pid == root) continue;
      todo.push_back(c.pid);
      if (c.state != 'Z') out.push_back(c.pid);
    }
  }
  return out;
}

}  // namespace detail

}  // namespace velk::agent
