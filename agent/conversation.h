// The conversation with the model, as Chat Completions messages ({"role": ..., ...} objects),
// kept in memory and appended, one JSON line per message, to a state file, so that a restarted
// agent resumes with its context.
//
// A state file that cannot be read back whole (a line that is not a message, a last line cut
// short by a crash, a file over maxStateBytes) is set aside under "<path>.corrupt-<ms>"; the
// messages before the fault are kept and written to a fresh file. A file that is not writable
// leaves the conversation in memory only (Append reports it once).
//
// The conversation stays sendable: every tool call of an assistant message has its answer
// before the next message (Repair adds what a crash or an abort left out).
//
// Not thread-safe. The agent hands it to one model run at a time; only that run's thread uses
// it while the run lasts.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace velk::agent {

// Largest state file read back.
inline constexpr size_t maxStateBytes = 64 << 20;
// What compaction leaves of an old tool output.
inline constexpr size_t shortenedToolOutputBytes = 512;

class Conversation {
 public:
  // path: the state file; empty keeps the conversation in memory only.
  explicit Conversation(std::string path) : path_(std::move(path)) {}

  struct LoadReport {
    size_t Messages = 0;  // messages resumed
    std::string Problem;  // not empty: what was wrong with the file and where it went
  };
  // Reads the state file once; later calls do nothing and report nothing.
  LoadReport Load();

  // Adds a message and appends it to the file. An error (the file cannot be written) leaves
  // the message in memory; it is reported once.
  Status Append(boost::json::object m);

  const std::vector<boost::json::object>& Messages() const { return messages_; }
  // The messages' size as JSON text: the measure compaction works with.
  size_t Bytes() const { return bytes_; }

  struct CompactReport {
    size_t Shortened = 0;  // old tool outputs cut short
    size_t Dropped = 0;    // old messages removed
  };
  // Brings Bytes() to at most target if it can: first tool outputs, oldest first and all but
  // the latest two, are shortened, then the oldest turns (a user message and what followed it)
  // are dropped, the latest turn always kept; a system note at the start says how many
  // messages went. The state file is rewritten.
  CompactReport Compact(size_t target);

  // Answers every tool call that has none yet with text (as an error), and drops tool answers
  // that answer no call. Gives whether anything changed.
  bool Repair(std::string_view text);

  const std::string& Path() const { return path_; }

 private:
  void recount();
  Status rewrite();
  Status appendLine(const boost::json::object& m);

  std::string path_;
  std::vector<boost::json::object> messages_;
  size_t bytes_ = 0;
  size_t droppedTotal_ = 0;
  bool loaded_ = false;
  bool writeFailed_ = false;  // reported once
  std::ofstream out_;
};

namespace detail {
// A session identifier as a file name: UUIDs and other plain names unchanged; any other byte,
// and "." or "_", as "_XX" (hex).
std::string StateFileName(std::string_view sessionID);
}  // namespace detail

}  // namespace velk::agent
