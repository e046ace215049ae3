// The processes the model starts with bash's "background": true, which outlive the tool call
// and the prompt: a dev server, a watcher, a long build. Each runs under a guard in background
// mode (reaper.h): its output goes to a file of its own (at most maxBackgroundLogBytes, the
// older half dropped past it), and everything it starts is ended with it. The processes tool
// lists them, reads the tail of an output file and stops one; the agent ends them all when it
// ends (and a SIGKILL of the agent ends them through their guards).
//
// Thread-safe: the model runs' threads start, list, read and stop; the agent's I/O thread calls
// StopAll and AllEnded at its end. Each process has a thread of its own (its CommandRun) that
// waits for its guard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/command_run.h"
#include "agent/reaper.h"
#include "common/error.h"

namespace velk::agent {

// Background processes running at once, and kept for the list (the oldest ended ones go first).
inline constexpr size_t maxBackgroundRunning = 8;
inline constexpr size_t maxBackgroundKept = 32;

class Background {
 public:
  // tmpDir: where the directory of output files is made (velk-agent-XXXXXX, mode 0700, when the
  // first process starts; removed with this). onEnd: called on a process's own thread when it
  // has ended.
  Background(GuardSpec guard, std::string tmpDir, std::function<void()> onEnd = {});
  // Ends what still runs (SIGKILL of its guard: call StopAll first) and joins the threads.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  struct Started {
    int ID = 0;
    std::string LogPath;
  };
  // Starts shell -c command in dir. Errors: too many running, the output directory cannot be
  // made.
  Result<Started> Start(const std::string& shell, const std::string& command,
                        const std::string& dir);
  // One line per process: its number, state, time, command and output file.
  std::string List() const;
  // The last maxBytes of process id's output, after a line that says what it is.
  Result<std::string> Output(int id, size_t maxBytes) const;
  // Ends process id (SIGTERM to its tree, SIGKILL after the guard's grace) and waits at most
  // wait for it; says how it ended.
  Result<std::string> Stop(int id, std::chrono::milliseconds wait);
  // Asks every running process to end; never blocks.
  void StopAll();
  bool AllEnded() const;

 private:
  struct Proc {
    int id = 0;
    std::string command;
    std::string log;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> endedAt;  // guarded by mu_
    std::string outcome;                                           // guarded by mu_, once ended
    std::unique_ptr<CommandRun> run;
  };
  void ended(Proc& p, Result<ExitStatus> r);
  std::string line(const Proc& p, std::chrono::steady_clock::time_point now) const;
  Proc* find(int id) const;  // under mu_

  GuardSpec guard_;
  std::string tmpDir_;
  std::string logDir_;  // guarded by mu_; empty until made
  std::function<void()> onEnd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                // notified as a process ends
  std::vector<std::unique_ptr<Proc>> procs_;  // guarded by mu_, in the order started
  int nextID_ = 1;                            // guarded by mu_
};

}  // namespace velk::agent
