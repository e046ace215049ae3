/*
 * Holds a chat history in memory as JSON objects and mirrors it to a file with one message per
 * line. messages_ and bytes_ change together, because the compaction steps compare bytes_ with
 * their targets. Load has to run before the first Append: it adds what it reads to the end of
 * messages_. New messages are appended to the file through out_, while shortening, dropping and
 * summarising change memory first and then have rewrite replace the whole file.
 */
#include "agent/conversation.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agent/event.h"
#include "agent/tools.h"
#include "common/env.h"
#include "common/json.h"
#include "common/log.h"

namespace velk::agent {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Only the role is checked, so a line that passes may still lack content or carry malformed tool
// calls; the code that reads those members tests for them itself.
bool isMessage(const bj::value& v) {
  if (!v.is_object()) return false;
  static const std::set<std::string, std::less<>> roles = {"system", "user", "assistant", "tool"};
  const bj::value* role = v.get_object().if_contains("role");
  return role && role->is_string() && roles.contains(std::string_view(role->get_string()));
}

std::string role(const bj::object& m) {
  return json::StringOr(m, "role");
}

// The identifiers of an assistant message's tool calls.
std::vector<std::string> callIDs(const bj::object& m) {
  std::vector<std::string> ids;
  const bj::value* tcs = m.if_contains("tool_calls");
  if (!tcs || !tcs->is_array()) return ids;
  for (const auto& tc : tcs->get_array()) {
    if (tc.is_object()) ids.push_back(json::StringOr(tc.get_object(), "id"));
  }
  return ids;
}

bool isNote(const bj::object& m) {
  return role(m) == "system";
}

}  // namespace

namespace detail {

std::string StateFileName(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      // The escape covers '_' itself, so different ids give different names: a_b becomes a_5fb,
      // and a/b becomes a_2fb.
      out += fmt::format("_{:02x}", c);
    }
  }
  // An underscore made above has two hex digits after it, so a lone one can only mean the empty
  // id.
  return out.empty() ? "_" : out;
}

}  // namespace detail

Conversation::LoadReport Conversation::Load() {
  LoadReport rep;
  if (loaded_) return rep;
  // Set before the early returns, so a failed load also counts as done; a second read would add
  // the same messages again.
  loaded_ = true;
  if (path_.empty()) return rep;
  std::error_code ec;
  if (!fs::exists(path_, ec)) return rep;
  std::string problem;
  std::string text;
  uintmax_t size = fs::file_size(path_, ec);
  if (ec) {
    problem = fmt::format("cannot read it: {}", ec.message());
  } else if (size > maxStateBytes) {
    problem = fmt::format("it is {} bytes, more than {}", size, maxStateBytes);
  } else {
    std::ifstream f(path_, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    size_t pos = 0, lineNo = 0;
    while (pos < text.size()) {
      ++lineNo;
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        // appendLine ends each message with a newline, so text without one is an unfinished write.
        // It is not used even if it would parse.
        problem = fmt::format("line {} is cut short", lineNo);
        break;
      }
      std::string_view line(text.data() + pos, nl - pos);
      pos = nl + 1;
      auto v = json::Parse(line);
      if (!v || !isMessage(*v)) {
        problem = fmt::format("line {} is not a message", lineNo);
        break;
      }
      messages_.push_back(std::move(v->get_object()));
    }
  }
  recount();
  // Needed even when every line was read: a stop between a tool call and its answer leaves whole
  // lines but an open call.
  bool repaired = Repair("interrupted: the agent stopped before this tool call ended");
  if (!problem.empty()) {
    std::string aside = fmt::format("{}.corrupt-{}", path_, NowMillis());
    // The damaged file moves away before rewrite puts a new one under path_; in the other order
    // this would carry off the fresh file.
    fs::rename(path_, aside, ec);
    rep.Problem = fmt::format("conversation state {}: {}; {} and resumed the {} messages before it",
                              path_, problem,
                              ec ? fmt::format("could not set it aside ({})", ec.message())
                                 : fmt::format("set it aside as {}", aside),
                              messages_.size());
    repaired = true;
  }
  if (repaired) (void)rewrite();
  rep.Messages = messages_.size();
  return rep;
}

Status Conversation::Append(bj::object m) {
  // Measured before the move empties m. The extra 1 is the newline in the file; recount adds the
  // same.
  bytes_ += json::Encode(m).size() + 1;
  messages_.push_back(std::move(m));
  return appendLine(messages_.back());
}

Status Conversation::appendLine(const bj::object& m) {
  // After a failed write this gives success without trying again, which keeps the error to a
  // single report.
  if (path_.empty() || writeFailed_) return {};
  if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::app);
  if (out_.is_open()) {
    std::string line = json::Encode(m);
    line.push_back('\n');
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing per message means a crash of the process can cost at most the line being written.
    out_.flush();
  }
  if (!out_.is_open() || !out_) {
    writeFailed_ = true;
    out_.close();
    return Failf("conversation state {}: cannot write it; the conversation is kept in memory only",
                 path_);
  }
  return {};
}

Status Conversation::rewrite() {
  if (path_.empty() || writeFailed_) return {};
  // The stream belongs to the file that the rename below replaces; left open, later appends could
  // miss the new file. appendLine opens it again when needed.
  out_.close();
  std::string tmp = path_ + ".tmp";
  {
    // Written to a side file first, so a crash or a full disk midway leaves the old state file
    // whole.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    for (const auto& m : messages_) {
      std::string line = json::Encode(m);
      line.push_back('\n');
      f.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    // Closing writes out the last buffered bytes, so the test below also catches an error that
    // shows only then.
    f.close();
    if (!f) {
      writeFailed_ = true;
      return Failf("conversation state {}: cannot write it", tmp);
    }
  }
  std::error_code ec;
  fs::rename(tmp, path_, ec);
  if (ec) {
    writeFailed_ = true;
    return Failf("conversation state {}: {}", path_, ec.message());
  }
  return {};
}

void Conversation::recount() {
  bytes_ = 0;
  for (const auto& m : messages_)
    bytes_ += json::Encode(m).size() + 1;
}

// Rebuilds the list in one pass. For an assistant message with calls a and b, an answer to a and
// then a user message, it puts an answer to b before the user message. Only memory changes here;
// Load writes the file afterwards.
bool Conversation::Repair(std::string_view text) {
  std::vector<bj::object> out;
  out.reserve(messages_.size());
  std::vector<std::string> open;  // calls of the last assistant message still unanswered
  bool changed = false;
  auto closeOpen = [&] {
    for (const auto& id : open) {
      out.push_back(bj::object{{"role", "tool"}, {"tool_call_id", id}, {"content", text}});
      changed = true;
    }
    open.clear();
  };
  for (auto& m : messages_) {
    std::string r = role(m);
    if (r == "tool") {
      std::string id = json::StringOr(m, "tool_call_id");
      auto it = std::find(open.begin(), open.end(), id);
      if (it == open.end()) {
        changed = true;  // answers nothing: a server would refuse the conversation
        continue;
      }
      // Once its id is off the list, a second answer to the same call finds no match and is
      // dropped.
      open.erase(it);
      out.push_back(std::move(m));
      continue;
    }
    closeOpen();
    // The ids must be read before m is moved from on the next line.
    if (r == "assistant") open = callIDs(m);
    out.push_back(std::move(m));
  }
  // The history may end on unanswered calls, with no later message to close them.
  closeOpen();
  messages_ = std::move(out);
  if (changed) recount();
  return changed;
}

namespace {

constexpr std::string_view shortenedNote = "\n[shortened to save context]";
constexpr std::string_view cutNote =
    "\n[cut to fit the model's context window; read less at a time (read_file's offset and "
    "limit, a narrower grep or command)]";
constexpr std::string_view summaryHead =
    "Summary of the earlier conversation, written when it outgrew the model's context window:\n";

// A long string value shortened to shortenedToolOutputBytes, head and tail kept.
bool shortenString(bj::value& v) {
  // The limit is twice the size aimed at, so small gains are not worth a cut: 1,024 bytes stay
  // whole, 1,025 are cut.
  if (!v.is_string() || v.get_string().size() <= 2 * shortenedToolOutputBytes) return false;
  v = detail::HeadTail(v.get_string(), shortenedToolOutputBytes) + std::string(shortenedNote);
  return true;
}

// An old call's arguments with their long strings shortened: still a JSON object, since servers
// read the arguments of the history back.
bool shortenArguments(bj::object& call) {
  bj::value* fn = call.if_contains("function");
  bj::value* args = fn && fn->is_object() ? fn->get_object().if_contains("arguments") : nullptr;
  if (!args || !args->is_string() || args->get_string().size() <= 2 * shortenedToolOutputBytes) {
    return false;
  }
  // The arguments are JSON text inside a string, so they are parsed, changed and encoded again;
  // cutting the text itself would break the JSON. Only top-level strings are shortened, not those
  // in nested objects or arrays.
  auto v = json::Parse(args->get_string());
  if (!v || !v->is_object()) return false;
  bool any = false;
  for (auto& kv : v->get_object())
    any |= shortenString(kv.value());
  if (any) *args = json::Encode(*v);
  return any;
}

}  // namespace

// Goes from the oldest message on and stops once bytes_ is down to target. Take a user message, an
// assistant message with three calls, and outputs A, B and C: keepLatest 2 gives keepFrom 3 and
// callsFrom 1, so A may be cut, while B, C and the arguments stay. The result counts messages
// changed, not strings.
size_t Conversation::shorten(size_t target, size_t keepLatest) {
  // The latest keepLatest tool outputs stay whole, and the arguments of the turn that asked for
  // them: the model is likely still working with them.
  size_t keepFrom = messages_.size();
  // With fewer tool outputs than keepLatest this runs down to 0, and nothing is shortened.
  for (size_t seen = 0; keepFrom > 0 && seen < keepLatest;) {
    --keepFrom;
    if (role(messages_[keepFrom]) == "tool") ++seen;
  }
  size_t callsFrom = keepFrom;
  while (callsFrom > 0 && role(messages_[callsFrom]) != "assistant")
    --callsFrom;
  size_t n = 0;
  for (size_t i = 0; i < keepFrom && bytes_ > target; ++i) {
    auto& m = messages_[i];
    const size_t before = json::Encode(m).size();
    bool changed = false;
    if (role(m) == "tool") {
      if (bj::value* c = m.if_contains("content")) changed = shortenString(*c);
    } else if (bj::value* tcs = m.if_contains("tool_calls");
               i < callsFrom && tcs && tcs->is_array()) {
      for (auto& tc : tcs->as_array()) {
        if (tc.is_object()) changed |= shortenArguments(tc.as_object());
      }
    }
    if (changed) {
      ++n;
      // Swaps only this message's share, which spares encoding the whole history again after each
      // change.
      bytes_ = bytes_ - before + json::Encode(m).size();
    }
  }
  return n;
}

// Needs bytes_ above budget, as Fit checks before the call; the unsigned difference below would
// wrap otherwise.
bool Conversation::cutLatestOutput(size_t budget) {
  for (size_t i = messages_.size(); i-- > 0;) {
    if (role(messages_[i]) != "tool") continue;
    bj::value* c = messages_[i].if_contains("content");
    if (!c || !c->is_string()) return false;
    size_t size = c->get_string().size();
    // With bytes_ 10,000 and a budget of 8,000, over is 2,000 + 120 for the note + 64 = 2,184, so
    // an output of 6,000 bytes is cut to about 3,816. One of 2,000 bytes is below over and goes
    // down to 512.
    size_t over = bytes_ - budget + cutNote.size() + 64;  // 64: the escapes' slack
    if (size <= shortenedToolOutputBytes) return false;
    size_t keep =
        size > over ? std::max(size - over, shortenedToolOutputBytes) : shortenedToolOutputBytes;
    *c = detail::HeadTail(c->get_string(), keep) + std::string(cutNote);
    recount();
    return true;
  }
  return false;
}

size_t Conversation::currentTurn() const {
  for (size_t i = messages_.size(); i-- > 0;) {
    if (role(messages_[i]) == "user") return i;
  }
  // Also the result without a user message; Fit then finds no older turns to summarise.
  return 0;
}

std::string Conversation::transcript(size_t from, size_t to, size_t maxBytes) const {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    const auto& m = messages_[i];
    std::string r = role(m);
    std::string content = json::StringOr(m, "content");
    if (r == "system") {
      // An earlier summary is spared the per-message cut, because the new summary replaces it and
      // has to carry its content on.
      out += "[the summary so far]\n" + content + "\n\n";
      continue;
    }
    if (r == "tool") {
      out += "[tool result]\n" + detail::HeadTail(content, summaryMessageBytes) + "\n\n";
      continue;
    }
    if (!content.empty()) {
      out += "[" + r + "]\n" + detail::HeadTail(content, summaryMessageBytes) + "\n\n";
    }
    if (const bj::value* tcs = m.if_contains("tool_calls"); tcs && tcs->is_array()) {
      for (const auto& tc : tcs->get_array()) {
        const bj::value* fn = tc.is_object() ? tc.get_object().if_contains("function") : nullptr;
        if (!fn || !fn->is_object()) continue;
        out += fmt::format("[assistant calls {}] {}\n\n", json::StringOr(fn->get_object(), "name"),
                           detail::HeadTail(json::StringOr(fn->get_object(), "arguments"),
                                            shortenedToolOutputBytes));
      }
    }
  }
  return detail::HeadTail(out, maxBytes);
}

const bj::object* Conversation::Note() const {
  // Points into messages_, so it holds only until the list next changes.
  return !messages_.empty() && isNote(messages_[0]) ? &messages_[0] : nullptr;
}

void Conversation::Calibrate(size_t requestBytes, int64_t promptTokens) {
  if (promptTokens <= 0 || requestBytes == 0) return;
  double measured = static_cast<double>(requestBytes) / static_cast<double>(promptTokens);
  // 4,000 bytes counted as 1,000 tokens measure 4.0 and give 3.8; 9,000 bytes would give 8.55 and
  // are held at 6. Taking a little off makes a token limit convert into fewer bytes, which leaves
  // a margin.
  bytesPerToken_ = std::clamp(measured * 0.95, minBytesPerToken, maxBytesPerToken);
}

void Conversation::Overflowed(size_t requestBytes) {
  // A refusal at 100,000 bytes sets 90,000. Taking the minimum keeps a later refusal of a larger
  // request from raising the limit.
  maxRequestBytes_ = std::min(maxRequestBytes_, requestBytes / 10 * 9);
}

Conversation::CompactReport Conversation::Compact(size_t target) {
  CompactReport rep;
  if (bytes_ <= target) return rep;
  rep.Shortened = shorten(target, 2);
  // Then whole turns, oldest first; the note at the start (if any) stays first.
  while (bytes_ > target) {
    size_t start = !messages_.empty() && isNote(messages_[0]) ? 1 : 0;
    size_t next = start + 1;
    // A turn ends at the next user message, so dropping it whole removes calls together with their
    // answers.
    while (next < messages_.size() && role(messages_[next]) != "user")
      ++next;
    if (next >= messages_.size()) break;  // only the latest turn is left
    rep.Dropped += next - start;
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(start),
                    messages_.begin() + static_cast<std::ptrdiff_t>(next));
    recount();
  }
  if (rep.Dropped > 0) {
    // The total runs on across calls because each new note replaces the last: 4 messages dropped
    // now and 3 later read as 7.
    droppedTotal_ += rep.Dropped;
    if (!messages_.empty() && isNote(messages_[0])) {
      messages_.erase(messages_.begin());
    }
    messages_.insert(messages_.begin(),
                     bj::object{{"role", "system"},
                                {"content", fmt::format("[{} earlier messages of this "
                                                        "conversation were dropped to fit the "
                                                        "context window.]",
                                                        droppedTotal_)}});
    recount();
  }
  if (rep.Shortened > 0 || rep.Dropped > 0) {
    if (auto st = rewrite(); !st) Log("agent: {}", st.error());
  }
  return rep;
}

// Takes the mildest step first and checks bytes_ again before the next. With a budget of 100,000
// nothing happens up to 85,000, and then the aim is 60,000; the gap keeps the next few messages
// from setting it off again.
Conversation::FitReport Conversation::Fit(size_t budget, const Summariser& summarise, bool force) {
  FitReport rep;
  if (!force && static_cast<double>(bytes_) <= static_cast<double>(budget) * fitAt) return rep;
  const auto target = static_cast<size_t>(static_cast<double>(budget) * fitTo);
  rep.Shortened += shorten(target, 2);
  if (bytes_ > target) {
    // The turns before the current prompt, the note at the start with them.
    size_t end = currentTurn();
    size_t oldBytes = 0;
    for (size_t i = 0; i < end; ++i)
      oldBytes += json::Encode(messages_[i]).size() + 1;
    bool onlyNote = end == 1 && Note();
    // With 100,000 bytes and a target of 60,000, the older turns must hold at least 10,000, a
    // quarter of the excess, to be worth a model call. A note alone is not summarised again.
    if (end > 0 && !onlyNote && oldBytes >= std::max(minSummarisedBytes, (bytes_ - target) / 4)) {
      // The messages stay as they are until the answer is in, so that Compact can still work on
      // them if there is none.
      auto text = summarise(transcript(0, end, budget));
      if (text && !TrimSpace(*text).empty()) {
        size_t replaced = end - (Note() ? 1 : 0);
        // This takes the old note too, whose text was in the transcript; replaced leaves it out of
        // the count.
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(end));
        messages_.insert(
            messages_.begin(),
            bj::object{{"role", "system"},
                       {"content", std::string(summaryHead) +
                                       detail::HeadTail(TrimSpace(*text), maxSummaryBytes)}});
        recount();
        rep.Summarised = replaced;
      } else {
        rep.SummaryError = text ? "the model wrote an empty summary" : text.error().message();
        auto dropped = Compact(target);
        rep.Shortened += dropped.Shortened;
        rep.Dropped = dropped.Dropped;
      }
    }
  }
  // The current turn's own earlier outputs, then the latest one, as far as needed: to the budget,
  // or, forced (a server refused what the budget let through), to the target.
  if (bytes_ > target) rep.Shortened += shorten(target, 1);
  const size_t goal = force ? target : budget;
  if (bytes_ > goal && cutLatestOutput(goal)) ++rep.Shortened;
  // Measured against the budget even when forced, although the cuts then aim at the lower target.
  rep.Fits = bytes_ <= budget;
  if (rep.Changed()) {
    if (auto st = rewrite(); !st) Log("agent: {}", st.error());
  }
  return rep;
}

}  // namespace velk::agent
