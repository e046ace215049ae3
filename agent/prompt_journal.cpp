/*
 * Keeps the list of taken prompts in a small JSON file and reads it back after a restart. Save
 * writes the whole list to a temporary file and renames it over the journal, so the old list stays
 * in place until the new one is complete. Load takes a file it cannot use as an empty list and
 * skips single entries it cannot use. The first failed Save sets failed_, which turns every later
 * Save into a no-op; Load does not look at it.
 */
#include "agent/prompt_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"

namespace velk::agent {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::vector<PromptJournal::Entry> PromptJournal::Load() const {
  std::vector<Entry> out;
  if (path_.empty()) return out;
  std::error_code ec;
  // No journal is the ordinary case, so it returns without a log line.
  if (!fs::exists(path_, ec)) return out;
  auto size = fs::file_size(path_, ec);
  if (ec || size > maxJournalBytes) {
    Log("agent: prompt journal {}: {}; ignoring it", path_,
        ec ? ec.message() : "too large to be one");
    return out;
  }
  std::ifstream f(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto v = json::Parse(text);
  const bj::value* list = v && v->is_object() ? v->get_object().if_contains("prompts") : nullptr;
  if (!list || !list->is_array()) {
    Log("agent: prompt journal {}: not a journal; ignoring it", path_);
    return out;
  }
  for (const auto& e : list->get_array()) {
    if (!e.is_object()) continue;
    std::string id = json::StringOr(e.get_object(), "promptId");
    const bj::value* running = e.get_object().if_contains("running");
    // An entry needs an id to be kept; a "running" that is missing or not a boolean counts as
    // false.
    if (!id.empty())
      out.push_back({std::move(id), running && running->is_bool() && running->get_bool()});
  }
  return out;
}

void PromptJournal::Save(const std::vector<Entry>& entries) {
  if (path_.empty() || failed_) return;
  std::string problem;
  if (entries.empty()) {
    // ENOENT is no problem here: an empty list may be saved when no file was ever written.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) problem = ErrnoText(errno);
  } else {
    json::Writer w(64 * entries.size() + 16);
    w.BeginObject().Key("prompts").BeginArray();
    for (const auto& e : entries)
      w.BeginObject().Member("promptId", e.PromptID).Member("running", e.Running).EndObject();
    w.EndArray().EndObject();
    std::string text = w.Take() + "\n";
    std::string tmp = path_ + ".tmp";
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The steps stop at the first that fails, so the rename is reached only after a full write and
    // a successful close.
    if (fd.get() < 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::close(fd.release()) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      problem = ErrnoText(errno);
    }
  }
  if (!problem.empty()) {
    failed_ = true;
    Log("agent: prompt journal {}: cannot write it ({}); prompts cut short by a crash will not "
        "be marked interrupted after a restart",
        path_, problem);
  }
}

}  // namespace velk::agent
