// The prompts the agent has taken and not yet ended, in a small file beside the conversation, so
// that an agent started again after a crash or a SIGKILL can end each of them with an
// "interrupted" status instead of leaving it running for ever in the UI.
//
// The file (<state dir>/<session>.prompts) holds one JSON object,
//   {"prompts":[{"promptId":"…","running":true},{"promptId":"…","running":false}]}
// the running prompt first, then the waiting ones in order. It is rewritten whole at every
// change (a temporary file renamed over it) and removed when nothing is taken; the queue's bound
// (agent.h) keeps it small. Only identifiers are kept: prompts are not run again after a restart.
//
// Not thread-safe: the agent uses it from its I/O thread. Writing is best effort: a state
// directory that cannot be written is logged once, and the agent goes on without the file.
#pragma once

#include <string>
#include <vector>

namespace velk::agent {

// Largest journal read back; a bigger file is not one this agent wrote.
inline constexpr size_t maxJournalBytes = 1 << 20;

class PromptJournal {
 public:
  // path: the journal file; empty keeps nothing.
  explicit PromptJournal(std::string path) : path_(std::move(path)) {}

  struct Entry {
    std::string PromptID;
    bool Running = false;
  };
  // What an earlier run of the agent left: empty when there is no file. A file that cannot be
  // read is logged and taken as empty.
  std::vector<Entry> Load() const;
  // Records the prompts taken now (none removes the file).
  void Save(const std::vector<Entry>& entries);

 private:
  std::string path_;
  bool failed_ = false;  // reported once
};

}  // namespace velk::agent
