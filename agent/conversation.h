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
// It is kept within the model's context window (Fit), measured in bytes of request JSON and
// converted from tokens with an estimate that the server's usage corrects (Calibrate), step by
// step until it fits: old tool outputs (all but the latest two) and large old tool-call
// arguments are shortened; then the turns before the current prompt are summarised by the model
// itself into one system note at the start (dropped with a note when no summary can be had);
// then the current turn's own earlier outputs, all but the latest; and last the latest output is
// cut to what fits. A leading system note (a summary, or the note on dropped turns) belongs with
// the system prompt when a request is made (Note).
//
// Not thread-safe. The agent hands it to one model run at a time; only that run's thread uses
// it while the run lasts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace velk::agent {

// Largest state file read back.
inline constexpr size_t maxStateBytes = 64 << 20;
// What compaction leaves of an old tool output, and of a long string in old tool-call arguments.
inline constexpr size_t shortenedToolOutputBytes = 512;
// Request bytes per token until a server's usage tells: numbered read_file output measured 3.35
// bytes of text per token with a real tokenizer, and JSON's escapes only add bytes. A measure
// from usage is taken with a twentieth off and kept within the bounds.
inline constexpr double initialBytesPerToken = 3.0;
inline constexpr double minBytesPerToken = 1.0;
inline constexpr double maxBytesPerToken = 6.0;
// Fit starts at this share of the budget and brings the conversation down to the lower one.
inline constexpr double fitAt = 0.85;
inline constexpr double fitTo = 0.6;
// The turns before the current prompt are summarised only when they hold at least this much
// (less is not worth a model call; shortening does).
inline constexpr size_t minSummarisedBytes = 4096;
// Bytes of one message in the transcript a summary is written from, and most bytes of a summary.
inline constexpr size_t summaryMessageBytes = 2048;
inline constexpr size_t maxSummaryBytes = 16 * 1024;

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

  // Writes a summary of a conversation given as a plain-text transcript: the model's answer to
  // a request of its own, or why there is none.
  using Summariser = std::function<Result<std::string>(const std::string& transcript)>;
  struct FitReport {
    size_t Shortened = 0;   // tool outputs and tool-call arguments cut short
    size_t Summarised = 0;  // old messages replaced by a summary
    size_t Dropped = 0;     // old messages removed without one (no summary could be had)
    std::string SummaryError;
    bool Fits = true;  // Bytes() is within the budget now
    bool Changed() const { return Shortened + Summarised + Dropped > 0; }
  };
  // Brings the conversation within budget bytes, by the steps above, when it fills more than
  // fitAt of it (or, with force, in any case); aims at fitTo of it, and with force cuts even the
  // latest output to that. The state file is rewritten
  // when anything changed.
  FitReport Fit(size_t budget, const Summariser& summarise, bool force = false);

  // The estimate of request bytes per token.
  double BytesPerToken() const { return bytesPerToken_; }
  // The server counted a request of requestBytes as promptTokens.
  void Calibrate(size_t requestBytes, int64_t promptTokens);
  // The server refused a request of requestBytes as longer than its context: from now on
  // requests stay below nine tenths of that, whatever the estimate says (the models file may
  // give a larger window than the server has).
  void Overflowed(size_t requestBytes);
  // The most bytes a request may have (SIZE_MAX until a server refused one as too long).
  size_t MaxRequestBytes() const { return maxRequestBytes_; }

  // The leading system note (a summary of old turns, or the note on dropped ones), or nullptr;
  // a request puts it with its system prompt and leaves it out of the messages.
  const boost::json::object* Note() const;

  // Answers every tool call that has none yet with text (as an error), and drops tool answers
  // that answer no call. Gives whether anything changed.
  bool Repair(std::string_view text);

  const std::string& Path() const { return path_; }

 private:
  void recount();
  Status rewrite();
  Status appendLine(const boost::json::object& m);
  size_t shorten(size_t target, size_t keepLatest);
  bool cutLatestOutput(size_t budget);
  size_t currentTurn() const;
  std::string transcript(size_t from, size_t to, size_t maxBytes) const;

  std::string path_;
  std::vector<boost::json::object> messages_;
  size_t bytes_ = 0;
  size_t droppedTotal_ = 0;
  double bytesPerToken_ = initialBytesPerToken;
  size_t maxRequestBytes_ = SIZE_MAX;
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
