// The tools velk-agent offers the model, each confined to the working directory.
//
//   read_file  {path, offset?, limit?}   lines with numbers, at most maxReadLines and
//                                        maxToolOutputBytes
//   write_file {path, content}           creates or replaces a file (and its directories)
//   edit_file  {path, old_text, new_text} replaces the one exact occurrence of old_text
//   list_files {path?, pattern?}         files below path, matching a glob, ".git" left out
//   grep       {pattern, path?}          lines matching a POSIX extended regular expression
//   bash       {command, timeout_s?, background?}
//                                        SHELL -c in the working directory under a guard
//                                        (reaper.h): its tree ended at its time limit, on an
//                                        abort, and when the shell exits; with background,
//                                        started at once and left running (background.h); SHELL
//                                        is BashToolShell()
//   processes  {action, id?}             the background processes: list, output, stop
//   commit     {message}                 commits and pushes every change (git_work.h); offered
//                                        only with a branch to commit to
//
// A path is taken relative to the working directory; an absolute one must lie inside it. A
// path that leaves it, lexically ("../") or through a symbolic link, is refused with a tool
// error; every file is opened through the working directory's descriptor without following a
// link out of it (workspace.h). Every failure is a ToolOutcome with IsError set and a text for the
// model; nothing here throws. Run blocks (files, the bash child): call it on the run's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/background.h"
#include "agent/git_work.h"
#include "agent/run_control.h"
#include "agent/workspace.h"
#include "common/error.h"

namespace velk::agent {

// Longest answer of any tool; bash keeps the head and the tail of longer output.
inline constexpr size_t maxToolOutputBytes = 32 * 1024;
// read_file: lines per call (default and most), bytes kept of one line, largest file read.
inline constexpr size_t maxReadLines = 2000;
inline constexpr size_t maxReadLineBytes = 2000;
inline constexpr uintmax_t maxReadFileBytes = 16 << 20;
// write_file and edit_file: largest content written, largest file edited.
inline constexpr size_t maxWriteBytes = 4 << 20;
inline constexpr uintmax_t maxEditFileBytes = 8 << 20;
// list_files and grep: most names listed, most directory entries visited, most matches, largest
// file searched, bytes kept of a matching line, longest search.
inline constexpr size_t maxListEntries = 1000;
inline constexpr size_t maxWalkEntries = 100'000;
inline constexpr size_t maxGrepMatches = 200;
inline constexpr uintmax_t maxGrepFileBytes = 4 << 20;
inline constexpr size_t maxGrepLineBytes = 300;
inline constexpr std::chrono::seconds maxGrepTime{30};

// The bash tool's shell: bash where the image has one on PATH, else /bin/sh, the one program the
// agent expects of any image.
std::string BashToolShell();

struct ToolLimits {
  std::chrono::seconds BashDefault{120};    // a bash call without timeout_s
  std::chrono::seconds BashMax{600};        // the most timeout_s may ask for
  std::chrono::milliseconds Grace{3000};    // after SIGTERM, before SIGKILL
  std::chrono::milliseconds EndWait{5000};  // after SIGKILL, for the output to close
  std::string GuardProgram;                 // the guard (reaper.h); empty runs sh directly
};

struct ToolOutcome {
  std::string Output;
  bool IsError = false;
};

class Tools {
 public:
  // root: the working directory (made canonical here). background: where bash's background
  // processes go; none refuses them. work: where the commit tool commits to, and onCommit is
  // told each commit it made or failed to make (on the run's thread); none: no commit tool.
  using CommitSink = std::function<void(const CommitResult&)>;
  Tools(const std::string& root, ToolLimits limits, Background* background = nullptr,
        std::optional<GitWork> work = std::nullopt, CommitSink onCommit = {});

  // The tool definitions for a Chat Completions request: a JSON array of {"type":"function",
  // "function":{name, description, parameters}}, parameters as JSON Schemas; the commit tool
  // among them with commits.
  static std::string Definitions(bool commits = false);

  // Runs one call; argumentsJSON is the model's text. control cuts bash short.
  // control is shared: a bash child left behind (its output held open) may outlive the call.
  ToolOutcome Run(std::string_view name, std::string_view argumentsJSON,
                  const std::shared_ptr<RunControl>& control) const;

  // The working directory, through which every file tool reaches its files.
  const Workspace& Files() const { return files_; }
  const std::string& Shell() const { return shell_; }
  Background* Jobs() const { return background_; }
  const std::optional<GitWork>& Work() const { return work_; }
  const CommitSink& OnCommit() const { return onCommit_; }

 private:
  Workspace files_;
  ToolLimits limits_;
  std::string shell_ = BashToolShell();
  Background* background_;
  std::optional<GitWork> work_;
  CommitSink onCommit_;
};

namespace detail {
// text cut to at most max bytes: the head and the tail kept, the middle replaced by a note.
std::string HeadTail(std::string_view text, size_t max);
}  // namespace detail

}  // namespace velk::agent
