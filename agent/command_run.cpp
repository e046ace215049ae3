#include "agent/command_run.h"

#include <signal.h>

namespace velk::agent {

CommandRun::CommandRun(Command cmd, Callbacks cb)
    : thread_([this, cmd = std::move(cmd), cb = std::move(cb)]() mutable {
        run(std::move(cmd), std::move(cb));
      }) {}

CommandRun::~CommandRun() {
  if (thread_.joinable()) thread_.join();
}

void CommandRun::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!proc_) {
    // SIGKILL outranks a SIGTERM still waiting.
    if (pendingSignal_ != SIGKILL) pendingSignal_ = sig;
    return;
  }
  (void)proc_->Signal(sig);
}

void CommandRun::run(Command cmd, Callbacks cb) {
  auto started = Process::Start(cmd);
  if (!started) {
    cb.OnEnd(Fail(started.error()));
    ended_ = true;
    return;
  }
  Process* p = nullptr;
  {
    std::lock_guard lock(mu_);
    proc_ = std::make_unique<Process>(std::move(*started));
    p = proc_.get();
    pid_ = p->Pid();
    if (pendingSignal_ != 0) (void)p->Signal(pendingSignal_);
  }
  // To the end of the output first: the group stays reachable by Signal while any of its
  // members holds the output open.
  while (true) {
    auto chunk = p->Read();
    if (!chunk || chunk->empty()) break;
    cb.OnOutput(std::move(*chunk));
  }
  ExitStatus st = p->Wait();
  pid_ = 0;
  cb.OnEnd(st);
  ended_ = true;
}

}  // namespace velk::agent
