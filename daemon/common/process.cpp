#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/settings.h"

extern char** environ;

namespace velk {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Relative PATH entries (and empty ones, which mean ".") are skipped, so that a program is never
// picked up from whatever the working directory happens to be.
Result<std::string> FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (!program.empty()) {
    const auto& env = InheritedEnvironment().path;
    std::string_view path = env ? std::string_view(*env) : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = fmt::format("{}/{}", dir, program);
        if (isExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Failf("exec: \"{}\": executable file not found in $PATH", program);
}

namespace {

// The daemon's environment with the command's variables replacing any of the same name.
std::vector<std::string> childEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : cmd.Env) {
      if (key == name) {
        overridden = true;
        break;
      }
    }
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [key, value] : cmd.Env)
    env.push_back(key + "=" + value);
  return env;
}

// Standard input as an anonymous file holding the whole text: the child reads it at its own pace
// and the daemon never blocks writing to a child that does not read.
Result<int> stdinFile(const std::string& text) {
  UniqueFd fd(::memfd_create("velk-stdin", MFD_CLOEXEC));
  if (fd.get() < 0) return Failf("start: stdin: {}", ErrnoText(errno));
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("start: stdin: {}", ErrnoText(errno));
    off += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Failf("start: stdin: {}", ErrnoText(errno));
  return fd.release();
}

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Failf("start: pipe: {}", ErrnoText(errno));
  }
  return {};
}

// write(2) with SIGPIPE held back for this thread: a child that closed its input gives EPIPE, and
// the signal the kernel raised with it is taken here instead of ending a daemon that does not
// ignore it.
ssize_t writeQuietly(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string ExitStatus::String() const {
  if (Signal == 0) return fmt::format("exit status {}", Code);
  const char* descr = ::sigdescr_np(Signal);
  if (descr == nullptr) return fmt::format("signal: {}", Signal);
  std::string text(descr);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

Status ExitStatus::AsStatus() const {
  if (Success()) return {};
  return Fail(Error(String()));
}

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.Args.empty()) return Failf("start: no program given");
  auto program = FindProgram(cmd.Args[0]);
  if (!program) return Fail(program.error());
  if (!cmd.Dir.empty()) {
    // posix_spawn reports a failed chdir with the same errors as a failed exec; checking first
    // makes the message say which one it was.
    struct stat st;
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Failf("chdir {}: {}", cmd.Dir, ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Failf("chdir {}: {}", cmd.Dir, ErrnoText(ENOTDIR));
  }

  UniqueFd input;
  if (cmd.Stdin) {
    auto fd = stdinFile(*cmd.Stdin);
    if (!fd) return Fail(fd.error());
    input.reset(*fd);
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Failf("start: pipe: {}", ErrnoText(errno));
  UniqueFd outRead(pipeFds[0]), outWrite(pipeFds[1]);
  UniqueFd inRead, inWrite, errRead, errWrite;
  if (cmd.InputPipe) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Failf("start: pipe: {}", ErrnoText(errno));
    inRead.reset(pipeFds[0]);
    inWrite.reset(pipeFds[1]);
    if (auto st = setNonBlocking(inWrite.get()); !st) return Fail(st.error());
  }
  if (cmd.SeparateErrors) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Failf("start: pipe: {}", ErrnoText(errno));
    errRead.reset(pipeFds[0]);
    errWrite.reset(pipeFds[1]);
    if (auto st = setNonBlocking(errRead.get()); !st) return Fail(st.error());
  }

  SpawnSetup s;
  int rc = 0;
  if (inRead.get() >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, inRead.get(), STDIN_FILENO);
  } else if (input.get() >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, input.get(), STDIN_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, outWrite.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(
        &s.actions, errWrite.get() >= 0 ? errWrite.get() : outWrite.get(), STDERR_FILENO);
  }
  if (rc == 0 && !cmd.Dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, cmd.Dir.c_str());
  }
  // Whatever the daemon has open (sockets, the database, other children's pipes) stays out of
  // the child, also descriptors opened without close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  // The daemon may ignore or block signals (SIGPIPE in particular); the child starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.OwnProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc != 0) return Failf("start {}: {}", cmd.Args[0], ErrnoText(rc));

  std::vector<std::string> env = childEnvironment(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.Args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return Failf("start {}: {}", cmd.Args[0], ErrnoText(rc));
  // Only the child may hold the write end, or Read would never see the end of the output (nor
  // the child the end of its input while we held its read end).
  outWrite.reset();
  errWrite.reset();
  inRead.reset();
  Process p(pid, outRead.release(), cmd.OwnProcessGroup);
  p.inFd_ = std::move(inWrite);
  if (errRead.get() >= 0) {
    p.err_ = std::make_unique<ErrorSide>();
    p.err_->fd = std::move(errRead);
  }
  return p;
}

const Error& errInputClosed() {
  static const Error e = Error::Sentinel("write input: the program closed its input");
  return e;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outFd_(std::move(other.outFd_)),
      inFd_(std::move(other.inFd_)),
      err_(std::move(other.err_)),
      ownGroup_(other.ownGroup_),
      mu_(std::move(other.mu_)),
      reaped_(other.reaped_),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    outFd_ = std::move(other.outFd_);
    inFd_ = std::move(other.inFd_);
    err_ = std::move(other.err_);
    ownGroup_ = other.ownGroup_;
    mu_ = std::move(other.mu_);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() {
  release();
}

void Process::release() {
  inFd_.reset();
  if (pid_ > 0 && !reaped_) {
    (void)Signal(SIGKILL);
    Wait();
  }
  outFd_.reset();
  err_.reset();
  pid_ = -1;
}

void Process::ErrorSide::DrainLocked() {
  if (fd.get() < 0) return;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      tail.append(buf, static_cast<size_t>(n));
      if (tail.size() > maxErrorTail) tail.erase(0, tail.size() - maxErrorTail);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The end, or an error no later read would mend.
    fd.reset();
    return;
  }
}

bool Process::waitReady(int fd, short events) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (err_) {
      std::lock_guard lock(err_->mu);
      // Only this object closes it, under the lock; a stale number would at worst wake the poll.
      fds[1].fd = err_->fd.get();
      if (fds[1].fd >= 0) n = 2;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 2 && fds[1].revents != 0) {
      std::lock_guard lock(err_->mu);
      err_->DrainLocked();
    }
    if (fds[0].revents != 0) return true;  // ready, or an end that the caller's call reports
  }
}

Status Process::Write(std::string_view data) {
  if (inFd_.get() < 0) return Fail(errInputClosed());
  while (!data.empty()) {
    if (!waitReady(inFd_.get(), POLLOUT)) return Failf("write input: {}", ErrnoText(errno));
    ssize_t n = writeQuietly(inFd_.get(), data);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EPIPE) {
      return Fail(errInputClosed());
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Failf("write input: {}", ErrnoText(errno));
    }
  }
  return {};
}

void Process::CloseInput() {
  inFd_.reset();
}

std::string Process::ErrorTail() {
  if (!err_) return {};
  std::lock_guard lock(err_->mu);
  err_->DrainLocked();
  return err_->tail;
}

Result<std::string> Process::Read(std::size_t maxBytes) {
  if (outFd_.get() < 0 || maxBytes == 0) return std::string();
  if (err_ && !waitReady(outFd_.get(), POLLIN)) return Failf("read output: {}", ErrnoText(errno));
  std::string buf(maxBytes, '\0');
  while (true) {
    ssize_t n = ::read(outFd_.get(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno != EINTR) return Failf("read output: {}", ErrnoText(errno));
  }
}

Status Process::Signal(int sig) {
  if (!mu_) return {};  // moved from
  std::lock_guard lock(*mu_);
  if (pid_ <= 0 || reaped_) return {};
  int rc = ownGroup_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  // ESRCH: everyone in the group has already gone; that is what the caller wanted.
  if (rc != 0 && errno != ESRCH) return Failf("signal {}: {}", pid_, ErrnoText(errno));
  return {};
}

ExitStatus Process::Wait() {
  if (!mu_) return status_;  // moved from
  {
    std::lock_guard lock(*mu_);
    if (reaped_ || pid_ <= 0) return status_;
  }
  // Wait without reaping, so the identifier stays ours while Signal may still use it; reap under
  // the lock afterwards.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lock(*mu_);
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_ && WIFSIGNALED(raw)) {
    status_ = {.Code = -1, .Signal = WTERMSIG(raw)};
  } else if (r == pid_ && WIFEXITED(raw)) {
    status_ = {.Code = WEXITSTATUS(raw)};
  } else {
    status_ = {.Code = -1};  // reaped by someone else: the outcome is lost
  }
  reaped_ = true;
  return status_;
}

Result<Output> RunCommand(const Command& cmd, std::optional<std::chrono::milliseconds> limit) {
  auto p = Process::Start(cmd);
  if (!p) return Fail(p.error());
  Output out;
  // The watch ends when the output has: a child that outlives its limit is killed, and the
  // kill ends its output.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::thread watch;
  if (limit) {
    try {
      watch = std::thread([&] {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, *limit, [&] { return done; })) return;
        out.TimedOut = true;
        (void)p->Signal(SIGKILL);
      });
    } catch (const std::system_error& e) {
      return Failf("start {}: cannot watch its time limit: {}", cmd.Args[0], e.what());
    }
  }
  struct Unwatch {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::thread& watch;
    ~Unwatch() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_one();
      if (watch.joinable()) watch.join();
    }
  } unwatch{mu, cv, done, watch};
  while (true) {
    auto chunk = p->Read();
    if (!chunk) {
      // Cannot happen with a valid pipe; do not leave the child behind.
      (void)p->Signal(SIGKILL);
      p->Wait();
      return Fail(chunk.error());
    }
    if (chunk->empty()) break;
    out.Text += *chunk;
  }
  out.Exit = p->Wait();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  if (watch.joinable()) watch.join();
  return out;
}

}  // namespace velk
