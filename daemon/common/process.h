// Child processes: the one place where the daemon starts programs.
//
// A child is started without a shell, from an explicit argument vector. It gets the daemon's
// environment with the Command's variables set on top, standard input from /dev/null or from a
// given string, standard output and standard error joined into one pipe (so their order is kept),
// default signal handling and an empty signal mask, and no other descriptor of the daemon.
//
// Two ways to use it:
//
//   // run to the end, collecting everything the child prints
//   Result<Output> out = RunCommand({.Args = {"git", "status"}, .Dir = dir});
//
//   // stream the output and be able to stop the child and everything it started
//   Result<Process> p = Process::Start({.Args = {"sh", "-c", script}, .OwnProcessGroup = true});
//   while (auto chunk = p->Read()) { if (chunk->empty()) break; forward(*chunk); }
//   ExitStatus st = p->Wait();
//
// Every call here blocks: use them on a job's own thread or on the blocking pool, never on an I/O
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace velk {

struct Command {
  // Args[0] is the program: looked up in the daemon's PATH unless it contains a "/".
  std::vector<std::string> Args;
  // Working directory of the child; empty for the daemon's own.
  std::string Dir;
  // Variables set in the child on top of the daemon's environment, replacing any of the same name.
  std::vector<std::pair<std::string, std::string>> Env;
  // Standard input; nullopt gives /dev/null.
  std::optional<std::string> Stdin;
  // Start the child as the leader of a process group of its own, so that Process::Signal reaches
  // everything it starts.
  bool OwnProcessGroup = false;
};

// How a child ended: Signal is the terminating signal's number, or 0 when it exited with Code.
struct ExitStatus {
  int Code = 0;
  int Signal = 0;

  bool Success() const { return Signal == 0 && Code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
  // Ok on success; otherwise an error with String() as its text.
  Status AsStatus() const;
};

class Process {
 public:
  // Starts the child. Errors: the program was not found ("exec: \"x\": executable file not found
  // in $PATH"), the working directory is unusable ("chdir <dir>: ..."), or the system refused
  // ("start <program>: ..."). No child exists after an error.
  static Result<Process> Start(const Command& cmd);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child not yet waited for is killed (its whole group when it has its own) and reaped, so no
  // zombie is left behind.
  ~Process();

  pid_t Pid() const { return pid_; }

  // Blocks until the child (or anything else holding its output open) prints something or closes
  // its output; gives at most maxBytes, and an empty string once the output is closed for good.
  // One reader at a time.
  Result<std::string> Read(std::size_t maxBytes = defaultReadSize);

  // Sends sig to the child's process group when it has its own, otherwise to the child alone.
  // Safe from any thread, also while another one blocks in Read or Wait. After Wait it does
  // nothing: the identifiers may already belong to someone else. Read the output to its end
  // before Wait so that a group stays reachable while its members hold the output open.
  Status Signal(int sig);

  // Blocks until the child ends, reaps it and tells how it ended. Later calls give the same.
  ExitStatus Wait();

  static constexpr std::size_t defaultReadSize = 64 * 1024;  // bytes per Read

 private:
  Process(pid_t pid, int outFd, bool ownGroup) : pid_(pid), outFd_(outFd), ownGroup_(ownGroup) {}
  void release();

  pid_t pid_ = -1;
  UniqueFd outFd_;  // read end of the child's output pipe; -1 once closed
  bool ownGroup_ = false;
  // Guards reaped_ and status_, so that Signal never targets an identifier after it was freed.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool reaped_ = false;
  ExitStatus status_;
};

// The program Process::Start runs for Args[0] = program: program itself when it names a path,
// otherwise the first executable file of that name in an absolute PATH entry. Fails with the
// error Start gives for a program it cannot find.
Result<std::string> FindProgram(const std::string& program);

struct Output {
  ExitStatus Exit;
  std::string Text;  // standard output and standard error as the child wrote them
};

// Runs the command to its end and collects all of its output, however much it prints. An error
// only when the child could not be started (see Process::Start); a child that fails is an Output
// whose Exit says so.
Result<Output> RunCommand(const Command& cmd);

}  // namespace velk
