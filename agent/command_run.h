// One run of the agent command, on a thread of its own (velk::Process blocks).
//
// The thread starts the child, hands each chunk of its output to OnOutput, reads the output to
// its end, reaps the child and hands the outcome to OnEnd, exactly once. Both callbacks run on
// that thread: the agent posts them on to its I/O thread. Signal may be called from any thread at
// any time, also before the child exists (the signal is then delivered as soon as it does).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/process.h"

namespace velk::agent {

class CommandRun {
 public:
  struct Callbacks {
    std::function<void(std::string chunk)> OnOutput;
    // The exit status, or why the child could not be started.
    std::function<void(Result<ExitStatus>)> OnEnd;
  };

  CommandRun(Command cmd, Callbacks cb);
  // Joins the thread: call only after OnEnd has run, or when the child is known to be ending.
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // Sends sig to the child's whole process group (a guarded command: to its guard, which passes
  // SIGTERM on to the command's tree, reaper.h).
  void Signal(int sig);
  // The child's process identifier, 0 while none runs.
  pid_t Pid() const { return pid_.load(); }
  // True once the thread is past OnEnd and may be joined without waiting.
  bool Ended() const { return ended_.load(); }

 private:
  void run(Command cmd, Callbacks cb);

  std::mutex mu_;
  std::unique_ptr<Process> proc_;  // guarded by mu_; set once started
  int pendingSignal_ = 0;          // guarded by mu_; sent as soon as proc_ exists
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace velk::agent
