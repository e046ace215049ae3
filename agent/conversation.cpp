/*
 * Turns a list of messages into state that survives a restart and that a model server will take.
 * Load reads the lines back, lets Repair pair tool calls with answers, and writes the result out
 * when something was wrong. Append then extends memory first and the file second, while Compact
 * trims old content and replaces the file through rewrite. The methods share messages_ and bytes_,
 * which must agree, and writeFailed_, which once set ends writing for good. Load belongs before
 * the first Append, since it adds what it reads behind whatever messages_ already holds.
 */
#include "agent/conversation.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agent/event.h"
#include "agent/tools.h"
#include "common/json.h"
#include "common/log.h"

namespace velk::agent {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Only the role is checked; content and tool calls pass as they are. Load relies on this before it
// takes the value as an object.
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
    // Repeated identifiers are kept, so two calls with the same one need two answers in Repair.
    if (tc.is_object()) ids.push_back(json::StringOr(tc.get_object(), "id"));
  }
  return ids;
}

bool isNote(const bj::object& m) {
  return role(m) == "system";
}

}  // namespace

namespace detail {

// '_' is itself escaped, so two identifiers cannot end up with the same name: "a/b" gives "a_2fb",
// while "a_2fb" gives "a_5f2fb".
std::string StateFileName(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("_{:02x}", c);
    }
  }
  // An escape has two hex digits after its '_', so a bare "_" can only come from an empty
  // identifier.
  return out.empty() ? "_" : out;
}

}  // namespace detail

Conversation::LoadReport Conversation::Load() {
  LoadReport rep;
  if (loaded_) return rep;
  // Set before the file is looked for, so a missing file counts as loaded too and a second call
  // cannot add the messages twice.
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
      // appendLine ends a line with '\n', so a tail without one is an unfinished write, refused
      // even if it happens to parse.
      if (nl == std::string::npos) {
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
  // The loop above fills messages_ without counting, and Repair recounts only when it changes
  // something.
  recount();
  bool repaired = Repair("interrupted: the agent stopped before this tool call ended");
  if (!problem.empty()) {
    std::string aside = fmt::format("{}.corrupt-{}", path_, NowMillis());
    fs::rename(path_, aside, ec);
    rep.Problem = fmt::format("conversation state {}: {}; {} and resumed the {} messages before it",
                              path_, problem,
                              ec ? fmt::format("could not set it aside ({})", ec.message())
                                 : fmt::format("set it aside as {}", aside),
                              messages_.size());
    repaired = true;
  }
  // Once the faulty file is moved away, the messages kept exist only in memory until this writes
  // them. After a repair alone it puts the added answers in their place in the file, ahead of
  // anything appended later.
  if (repaired) (void)rewrite();
  rep.Messages = messages_.size();
  return rep;
}

Status Conversation::Append(bj::object m) {
  // The 1 is the line's '\n', as in recount. The size is taken here because the move below empties
  // m.
  bytes_ += json::Encode(m).size() + 1;
  messages_.push_back(std::move(m));
  return appendLine(messages_.back());
}

Status Conversation::appendLine(const bj::object& m) {
  // After a failure this reports success without writing, so a broken disk does not fail each
  // later message.
  if (path_.empty() || writeFailed_) return {};
  if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::app);
  if (out_.is_open()) {
    std::string line = json::Encode(m);
    line.push_back('\n');
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Hands the line to the system at once, so it outlives a crash of the process, and brings a
    // write error to light for the check below.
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

// Writes the whole list beside the state file and renames it into place, so a crash midway leaves
// the old file whole.
Status Conversation::rewrite() {
  if (path_.empty() || writeFailed_) return {};
  // A stream left open would go on writing to the replaced file after the rename; appendLine
  // reopens the new one.
  out_.close();
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    for (const auto& m : messages_) {
      std::string line = json::Encode(m);
      line.push_back('\n');
      f.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    // Closing flushes what is still buffered, so f is tested only afterwards.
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

// Rebuilds the list in one pass. With calls a and b, an answer to a and then a user message, an
// answer to b is put in before the user message. Only memory changes here; Load writes the file
// itself.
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
      // With its identifier gone, a second answer to the same call finds no match and is dropped.
      open.erase(it);
      out.push_back(std::move(m));
      continue;
    }
    closeOpen();
    if (r == "assistant") open = callIDs(m);
    out.push_back(std::move(m));
  }
  // Calls at the very end have no following message to close them.
  closeOpen();
  messages_ = std::move(out);
  if (changed) recount();
  return changed;
}

Conversation::CompactReport Conversation::Compact(size_t target) {
  CompactReport rep;
  if (bytes_ <= target) return rep;
  // Tool outputs first, oldest first; the latest two stay whole, as the model is likely
  // still working with them.
  std::vector<size_t> tools;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (role(messages_[i]) == "tool") tools.push_back(i);
  }
  // Written as k + 2 because size() - 2 would wrap around with fewer than two outputs. With five
  // outputs, k stops after 2.
  for (size_t k = 0; k + 2 < tools.size() && bytes_ > target; ++k) {
    auto& m = messages_[tools[k]];
    const bj::value* c = m.if_contains("content");
    if (!c || !c->is_string() || c->get_string().size() <= shortenedToolOutputBytes) continue;
    size_t before = c->get_string().size();
    std::string shortened = detail::HeadTail(c->get_string(), shortenedToolOutputBytes) +
                            "\n[shortened to save context]";
    // A running estimate in unescaped bytes, put right by recount below. The min keeps it from
    // wrapping when the added line makes the text longer: from 520 to 530 bytes subtracts 0.
    bytes_ -= before - std::min(before, shortened.size());
    m["content"] = std::move(shortened);
    ++rep.Shortened;
  }
  recount();
  // Then whole turns, oldest first; the note at the start (if any) stays first.
  while (bytes_ > target) {
    size_t start = !messages_.empty() && isNote(messages_[0]) ? 1 : 0;
    // A turn ends just before the next user message, so calls and their answers leave together.
    // With a note, user, assistant, tool, assistant, user, start is 1 and next is 5: four messages
    // go.
    size_t next = start + 1;
    while (next < messages_.size() && role(messages_[next]) != "user")
      ++next;
    if (next >= messages_.size()) break;  // only the latest turn is left
    rep.Dropped += next - start;
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(start),
                    messages_.begin() + static_cast<std::ptrdiff_t>(next));
    recount();
  }
  if (rep.Dropped > 0) {
    droppedTotal_ += rep.Dropped;
    // The old note gives way to one with the running total, so notes do not pile up.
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

}  // namespace velk::agent
