#include "agent/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/fs.h"

namespace velk::agent {

using Clock = std::chrono::steady_clock;

namespace {

std::string seconds(Clock::duration d) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Background::Background(GuardSpec guard, std::string tmpDir, std::function<void()> onEnd)
    : guard_(std::move(guard)), tmpDir_(std::move(tmpDir)), onEnd_(std::move(onEnd)) {}

Background::~Background() {
  std::vector<std::unique_ptr<Proc>> procs;
  {
    std::lock_guard lock(mu_);
    procs = std::move(procs_);
  }
  for (auto& p : procs) {
    if (!p->run->Ended()) p->run->Signal(SIGKILL);
  }
  procs.clear();  // joins each thread: its guard is gone or going
  std::error_code ec;
  if (!logDir_.empty()) std::filesystem::remove_all(logDir_, ec);
}

Result<Background::Started> Background::Start(const std::string& shell, const std::string& command,
                                              const std::string& dir) {
  std::vector<std::unique_ptr<Proc>> forgotten;  // destroyed outside the lock: their threads end
  std::unique_lock lock(mu_);
  size_t running = 0;
  for (const auto& p : procs_)
    running += !p->endedAt;
  if (running >= maxBackgroundRunning) {
    return Failf(
        "{} background processes are running, the most there may be; stop one first (processes "
        "tool, \"stop\")",
        running);
  }
  if (logDir_.empty()) {
    // A name of its own, made here: a shared /tmp may hold anything under a name one could guess.
    std::string tmpl = tmpDir_ + "/velk-agent-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      return Failf("background output directory in {}: {}", tmpDir_, ErrnoText(errno));
    }
    logDir_ = std::move(tmpl);
  }
  // Past the limit, the oldest ended processes are forgotten with their output files.
  while (procs_.size() >= maxBackgroundKept) {
    auto it = std::find_if(procs_.begin(), procs_.end(),
                           [](const auto& p) { return p->endedAt && p->run->Ended(); });
    if (it == procs_.end()) break;
    (void)::unlink((*it)->log.c_str());
    forgotten.push_back(std::move(*it));
    procs_.erase(it);
  }
  auto p = std::make_unique<Proc>();
  p->id = nextID_++;
  p->command = command;
  p->log = fmt::format("{}/bg-{}.log", logDir_, p->id);
  p->started = Clock::now();
  Proc* raw = p.get();
  Command cmd =
      Guarded(guard_, {.Args = {shell, "-c", command}, .Dir = dir}, GuardMode::Background, p->log);
  p->run = std::make_unique<CommandRun>(
      std::move(cmd), CommandRun::Callbacks{
                          // The guard's own complaints (it could not make the file, or start sh).
                          .OnOutput = [](std::string) {},
                          .OnEnd = [this, raw](Result<ExitStatus> r) { ended(*raw, std::move(r)); },
                      });
  procs_.push_back(std::move(p));
  Started s{raw->id, raw->log};
  lock.unlock();
  return s;
}

void Background::ended(Proc& p, Result<ExitStatus> r) {
  {
    std::lock_guard lock(mu_);
    p.endedAt = Clock::now();
    p.outcome = r ? r->String() : "could not start: " + r.error().message();
  }
  cv_.notify_all();
  if (onEnd_) onEnd_();
}

Background::Proc* Background::find(int id) const {
  for (const auto& p : procs_) {
    if (p->id == id) return p.get();
  }
  return nullptr;
}

std::string Background::line(const Proc& p, Clock::time_point now) const {
  struct stat st;
  uintmax_t size = ::stat(p.log.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
  std::string state =
      p.endedAt ? fmt::format("ended ({}) after {}", p.outcome, seconds(*p.endedAt - p.started))
                : fmt::format("running for {}", seconds(now - p.started));
  return fmt::format("{}: {}: {}\n   output: {} ({} bytes)\n", p.id, state, p.command, p.log, size);
}

std::string Background::List() const {
  std::lock_guard lock(mu_);
  if (procs_.empty()) return "(no background processes)\n";
  std::string out;
  auto now = Clock::now();
  for (const auto& p : procs_)
    out += line(*p, now);
  return out;
}

Result<std::string> Background::Output(int id, size_t maxBytes) const {
  std::string head, path;
  {
    std::lock_guard lock(mu_);
    Proc* p = find(id);
    if (!p) return Failf("there is no background process {}; list them with \"list\"", id);
    head = line(*p, Clock::now());
    path = p->log;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return Failf("{}: {}", path, ErrnoText(errno));
  }
  auto size = static_cast<size_t>(st.st_size);
  size_t from = size > maxBytes ? size - maxBytes : 0;
  std::string text(size - from, '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), static_cast<off_t>(from));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // Start at a whole character.
  size_t skip = 0;
  while (from > 0 && skip < text.size() && skip < 3 &&
         (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80)
    ++skip;
  text.erase(0, skip);
  std::string what = from > 0 ? fmt::format("[the last {} of {} bytes]\n", text.size(), size)
                              : (size == 0 ? std::string("[no output yet]\n") : std::string());
  return head + what + text;
}

Result<std::string> Background::Stop(int id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  Proc* p = find(id);
  if (!p) return Failf("there is no background process {}; list them with \"list\"", id);
  if (p->endedAt) return fmt::format("process {} had already ended ({})", id, p->outcome);
  p->run->Signal(SIGTERM);
  if (!cv_.wait_for(lock, wait, [p] { return p->endedAt.has_value(); })) {
    return fmt::format("process {} was told to stop and has not ended after {}", id, seconds(wait));
  }
  return fmt::format("process {} stopped ({})", id, p->outcome);
}

void Background::StopAll() {
  std::lock_guard lock(mu_);
  for (const auto& p : procs_) {
    if (!p->endedAt) p->run->Signal(SIGTERM);
  }
}

bool Background::AllEnded() const {
  std::lock_guard lock(mu_);
  for (const auto& p : procs_) {
    if (!p->endedAt) return false;
  }
  return true;
}

}  // namespace velk::agent
