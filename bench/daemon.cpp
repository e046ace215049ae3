/*
 * Runs a velkd process of its own for a benchmark, on a free loopback port with a fresh token and
 * a database in the given directory. Start returns once the port accepts connections; from then on
 * a thread collects the process's output until it ends. Stop, also called by the destructor,
 * signals the process, joins that thread and reaps the child. Two readers of /proc sample the
 * memory and CPU time of a process by its pid.
 */
#include "bench/daemon.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/process.h"

namespace velk::bench {

namespace {

constexpr std::chrono::seconds startTimeout{30};
constexpr size_t keptOutputBytes = 16 << 10;

// A port the kernel just handed out and took back, so very likely free.
Result<int> FreePort() {
  // The address is left at port 0, which makes bind choose a port; getsockname then tells which
  // one it was.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  if (port < 0) return Failf("bind: {}", std::strerror(errno));
  return port;
}

// Whether something listens on the port: the connection is closed again without sending a byte.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Two 64-bit numbers, each from two 32-bit draws, printed as 32 hex digits. The cast comes before
// the shift, as shifting a 32-bit value by 32 is undefined.
std::string RandomToken() {
  std::random_device rd;
  return fmt::format("bench-{:016x}{:016x}", (uint64_t(rd()) << 32) | rd(),
                     (uint64_t(rd()) << 32) | rd());
}

}  // namespace

// Lives on the heap because the drain thread keeps a plain pointer to it, which stays valid when
// the owning unique_ptr moves into the Daemon. The thread must be joined before this is destroyed.
struct Daemon::Impl {
  std::optional<Process> proc;
  std::thread drain;  // reads the daemon's output so it never blocks on a full pipe
  mutable std::mutex mu;
  std::string output;  // guarded by mu; the last keptOutputBytes
  bool stopped = false;
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Daemon::~Daemon() {
  (void)Stop();
}

int Daemon::pid() const {
  return impl_->proc ? impl_->proc->Pid() : -1;
}

Result<std::unique_ptr<Daemon>> Daemon::Start(const std::string& binary, const std::string& dir,
                                              const std::string& cpus) {
  auto port = FreePort();
  if (!port) return Fail(port.error());
  auto impl = std::make_unique<Impl>();
  std::string db = dir + "/velk.db";
  std::string addr = fmt::format("127.0.0.1:{}", *port);
  std::string token = RandomToken();
  std::vector<std::string> args = {binary, "-addr", addr, "-db", db, "-webdist", ""};
  // taskset sets the affinity and execs velkd in the same process, so pid() stays velkd's.
  if (!cpus.empty()) args.insert(args.begin(), {"taskset", "-c", cpus});
  auto proc = Process::Start(Command{
      .Args = std::move(args),
      .Dir = dir,
      .Env = {{"VELK_TOKEN", token},
              {"VELK_REPO_DIR", dir + "/repos"},
              {"DOCKER_HOST", "unix://" + dir + "/no-docker.sock"}},
  });
  if (!proc) return Fail(proc.error());
  impl->proc.emplace(std::move(*proc));
  Impl* m = impl.get();
  impl->drain = std::thread([m] {
    for (;;) {
      // Read waits without the lock, so Output can be called while the daemon is silent. An error
      // or an empty chunk ends the thread.
      auto chunk = m->proc->Read();
      if (!chunk || chunk->empty()) return;
      std::lock_guard lock(m->mu);
      m->output += *chunk;
      // Drops the oldest bytes: 16000 held plus 1000 new make 17000, so the first 616 go and 16384
      // stay.
      if (m->output.size() > keptOutputBytes) {
        m->output.erase(0, m->output.size() - keptOutputBytes);
      }
    }
  });
  auto d = std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
  d->ep_ = Endpoint{.host = "127.0.0.1", .port = std::to_string(*port), .token = token};
  d->db_ = db;
  auto deadline = std::chrono::steady_clock::now() + startTimeout;
  while (!Accepts(*port)) {
    if (std::chrono::steady_clock::now() > deadline || ::kill(d->pid(), 0) != 0) {
      (void)d->Stop();
      // Read after Stop has joined the drain thread, so the message includes the daemon's last
      // words.
      return Failf("velkd did not start listening on {}:\n{}", addr, d->Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return d;
}

// The order matters: the drain thread goes on reading while the daemon shuts down, so late output
// cannot block it on a full pipe, and the join returns when that output ends. Only then is the
// child reaped. Anything but a successful exit is an error, reported by the first call alone;
// later calls return success. The stopped flag is not guarded by mu, so calls must not overlap.
Status Daemon::Stop() {
  auto& m = *impl_;
  if (m.stopped || !m.proc) return {};
  m.stopped = true;
  (void)m.proc->Signal(SIGTERM);
  if (m.drain.joinable()) m.drain.join();
  auto st = m.proc->Wait();
  if (!st.Success()) return Failf("velkd: {}", st.String());
  return {};
}

std::string Daemon::Output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->output;
}

int64_t ResidentKiB(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the blanks before the number and stops at the unit: "VmRSS:    5124 kB" gives
    // 5124. Without such a line, or without the file, the result is -1.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

double CpuSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so that the stream starts at the state field.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Both counts are in clock ticks: 250 user and 50 system ticks at 100 per second make 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velk::bench
