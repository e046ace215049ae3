// Making sure that nothing velk-agent starts outlives it, SIGKILL of the agent included.
//
// Every process the agent starts (the agent command, each bash call, each background process)
// runs under a guard: the agent's own binary started as
//
//   velk-agent --guard AGENT_PID GRACE_MS MODE [LOG] -- PROGRAM ARGS...
//
// The guard makes itself a child subreaper (PR_SET_CHILD_SUBREAPER), so that everything the
// command starts stays below it however it detaches (a "&", a double fork, setsid), asks for
// SIGTERM when the agent's thread that started it ends (PR_SET_PDEATHSIG: also when the agent is
// killed), and starts the command in a process group of its own. It then ends the command's whole
// tree, by its process tree rather than its group:
//   - on SIGTERM, SIGINT or SIGHUP (an abort, a time limit, the agent's end): SIGTERM to every
//     process of the tree, SIGKILL to what is left after GRACE_MS;
//   - in the modes "command" and "tool", when the command's first process has exited: what it
//     left running is ended the same way (a "tool" guard then says so on its standard output, for
//     the model to read);
//   - in the mode "background", the command's output goes to the file LOG, kept to at most
//     maxBackgroundLogBytes (the oldest part dropped), and the guard lives as long as anything of
//     the tree does.
// It exits once no process of the tree is left, with the command's exit status (or by its signal).
//
// The agent is a child subreaper too: a tree whose guard was killed comes to the agent, which ends
// such strays at its end (EndStrays). A stray of a killed guard outlives a SIGKILL of the agent
// itself; nothing else does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/process.h"

namespace velk::agent {

// The most a background process's output file holds; past it the older half is dropped.
inline constexpr size_t maxBackgroundLogBytes = 4 << 20;
// How often a guard that is ending its tree looks again for processes that SIGKILL missed (new
// children of a process killed a moment later).
inline constexpr std::chrono::milliseconds guardSweepInterval{50};
// How long past its grace a guard may take to end its tree before it is killed itself.
inline constexpr std::chrono::milliseconds guardSlack{2000};

enum class GuardMode { Command, Tool, Background };

struct GuardSpec {
  std::string Program;  // this binary; empty runs commands without a guard
  std::chrono::milliseconds Grace{3000};
};

// cmd, started under a guard (cmd itself when spec names no program). Background needs logPath.
// The guard leads a process group of its own: Process::Signal reaches only the guard, which
// passes SIGTERM on to the whole tree; SIGKILL of the guard is the last resort only.
Command Guarded(const GuardSpec& spec, Command cmd, GuardMode mode,
                const std::string& logPath = "");

// The guard's main: the arguments after "--guard". Never returns.
[[noreturn]] void RunGuard(int argc, char** argv);

// Reaps this process's children that have ended, except guards, whose own threads reap them to
// learn their exit status (a guard is told by its name: this program's). Never blocks.
void ReapOrphans();
// Ends this process's children that are not guards, with their trees: orphans that came to the
// agent as the subreaper, left by a guard that was killed. At the agent's end only: while it
// serves, a process that came to it may be one a user started with "docker exec". Never blocks.
void EndStrays();

namespace detail {
// The processes below root (its children, theirs, and so on), zombies left out.
std::vector<pid_t> Descendants(pid_t root);
}  // namespace detail

}  // namespace velk::agent
