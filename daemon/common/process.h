// Child processes: the one place where the daemon starts programs.
//
// A child is started without a shell, from an explicit argument vector. It gets the daemon's
// environment with the Command's variables set on top, standard input from /dev/null, from a
// given string or from a pipe the caller feeds, standard output and standard error joined into
// one pipe (so their order is kept) unless the errors are asked for apart, default signal
// handling and an empty signal mask, and no other descriptor of the daemon.
//
// Three ways to use it:
//
//   // run to the end, collecting everything the child prints
//   Result<Output> out = RunCommand({.Args = {"git", "status"}, .Dir = dir});
//
//   // stream the output and be able to stop the child and everything it started
//   Result<Process> p = Process::Start({.Args = {"sh", "-c", script}, .OwnProcessGroup = true});
//   while (auto chunk = p->Read()) { if (chunk->empty()) break; forward(*chunk); }
//   ExitStatus st = p->Wait();
//
//   // a filter whose output is data (a CGI program): input fed as it comes, errors apart
//   Result<Process> p = Process::Start({.Args = {...}, .InputPipe = true, .SeparateErrors = true});
//   p->Write(part); ...; p->CloseInput();
//   while (auto chunk = p->Read()) { ... }   // standard output alone
//   p->Wait(); p->ErrorTail();              // the end of what it wrote to standard error
//
// Every call here blocks: use them on a job's own thread or on the blocking pool, never on an I/O
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  // Standard input through a pipe that Process::Write feeds and Process::CloseInput ends, for
  // input that arrives while the child runs; Stdin is then not used.
  bool InputPipe = false;
  // Standard error apart from standard output, for a child whose output is data: Read gives
  // standard output alone, and the last maxErrorTail bytes of standard error are kept for
  // Process::ErrorTail. Both are read as they come, so a child that writes much to either never
  // waits for the other.
  bool SeparateErrors = false;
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

  // With Command::InputPipe: blocks until all of data is in the child's input. Fails with
  // errInputClosed() when the child has closed its input (it ended, or will read no more), or
  // "write input: ...". One writer at a time, beside a reader or not; after CloseInput it fails.
  // SIGPIPE is never raised, whether the daemon ignores it or not.
  Status Write(std::string_view data);
  // Ends the child's input (it reads end-of-file). Later calls do nothing.
  void CloseInput();
  // With Command::SeparateErrors: the last maxErrorTail bytes of what the child wrote to
  // standard error, as read so far, and whatever more is waiting now. Any thread.
  std::string ErrorTail();

  // Sends sig to the child's process group when it has its own, otherwise to the child alone.
  // Safe from any thread, also while another one blocks in Read or Wait. After Wait it does
  // nothing: the identifiers may already belong to someone else. Read the output to its end
  // before Wait so that a group stays reachable while its members hold the output open.
  Status Signal(int sig);

  // Blocks until the child ends, reaps it and tells how it ended. Later calls give the same.
  ExitStatus Wait();

  static constexpr std::size_t defaultReadSize = 64 * 1024;  // bytes per Read
  // Bytes of standard error kept with Command::SeparateErrors: enough for git's last messages.
  static constexpr std::size_t maxErrorTail = 4096;

 private:
  // The read end of a separate standard error, and its tail.
  struct ErrorSide {
    std::mutex mu;  // guards fd and tail: Read and Write both drain it
    UniqueFd fd;    // non-blocking; -1 once it ended
    std::string tail;
    void DrainLocked();
  };

  Process(pid_t pid, int outFd, bool ownGroup) : pid_(pid), outFd_(outFd), ownGroup_(ownGroup) {}
  void release();
  // Waits until fd is ready for events (POLLIN or POLLOUT), draining standard error meanwhile;
  // false with errno set when poll fails.
  bool waitReady(int fd, short events);

  pid_t pid_ = -1;
  UniqueFd outFd_;  // read end of the child's output pipe; -1 once closed
  UniqueFd inFd_;   // write end of its input pipe (InputPipe, non-blocking); -1 once closed
  std::unique_ptr<ErrorSide> err_;  // SeparateErrors only
  bool ownGroup_ = false;
  // Guards reaped_ and status_, so that Signal never targets an identifier after it was freed.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool reaped_ = false;
  ExitStatus status_;
};

// What Process::Write fails with once the child has closed its input.
const Error& errInputClosed();

// The program Process::Start runs for Args[0] = program: program itself when it names a path,
// otherwise the first executable file of that name in an absolute PATH entry. Fails with the
// error Start gives for a program it cannot find.
Result<std::string> FindProgram(const std::string& program);

struct Output {
  ExitStatus Exit;
  std::string Text;       // standard output and standard error as the child wrote them
  bool TimedOut = false;  // the time limit passed: the child (its group) was killed
};

// Runs the command to its end and collects all of its output, however much it prints. An error
// only when the child could not be started (see Process::Start); a child that fails is an Output
// whose Exit says so. With a limit, the child (with Command::OwnProcessGroup, everything it
// started) is killed when the limit passes first, and the Output says TimedOut; a thread of its
// own watches the limit ("start: ..." when none can be made).
Result<Output> RunCommand(const Command& cmd,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace velk
