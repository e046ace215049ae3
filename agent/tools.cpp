#include "agent/tools.h"

#include <fnmatch.h>
#include <regex.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agent/command_run.h"
#include "agent/event.h"
#include "agent/reaper.h"
#include "common/env.h"
#include "common/json.h"
#include "common/log.h"

namespace velk::agent {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// The web UI shows these tools by web/src/agentTools.ts, and web/src/agentTools.test.ts fails
// until both name the same tools and arguments: a new tool gets a row there too.
constexpr std::string_view definitionsJSON = R"json([
{"type":"function","function":{"name":"read_file",
 "description":"Read a text file of the working directory. Lines come numbered; use offset and limit to read a long file in parts.",
 "parameters":{"type":"object","properties":{
  "path":{"type":"string","description":"file path, relative to the working directory"},
  "offset":{"type":"integer","minimum":1,"description":"first line to read (1 = the first)"},
  "limit":{"type":"integer","minimum":1,"description":"most lines to read (default and at most 2000)"}},
 "required":["path"]}}},
{"type":"function","function":{"name":"write_file",
 "description":"Create or replace a file with the given content; missing directories are made.",
 "parameters":{"type":"object","properties":{
  "path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]}}},
{"type":"function","function":{"name":"edit_file",
 "description":"Replace old_text with new_text in a file. old_text must match exactly (white space included) and exactly once.",
 "parameters":{"type":"object","properties":{
  "path":{"type":"string"},"old_text":{"type":"string"},"new_text":{"type":"string"}},
 "required":["path","old_text","new_text"]}}},
{"type":"function","function":{"name":"list_files",
 "description":"List the files below a directory (default: the working directory), .git left out, optionally only those matching a glob such as *.py or src/*.c.",
 "parameters":{"type":"object","properties":{
  "path":{"type":"string"},"pattern":{"type":"string"}}}}},
{"type":"function","function":{"name":"grep",
 "description":"Search files for lines matching a POSIX extended regular expression; answers path:line:text.",
 "parameters":{"type":"object","properties":{
  "pattern":{"type":"string"},"path":{"type":"string","description":"file or directory (default: the working directory)"}},
 "required":["pattern"]}}},
{"type":"function","function":{"name":"bash",
 "description":"Run a shell command (sh -c) in the working directory and answer its output (standard output and error together) and exit status. Processes it leaves running are ended when it exits. To keep one running (a server, a watcher, a long build), set background: the command then starts in the background and the answer comes at once; its output goes to a file that the processes tool reads.",
 "parameters":{"type":"object","properties":{
  "command":{"type":"string"},
  "timeout_s":{"type":"integer","minimum":1,"description":"time limit in seconds"},
  "background":{"type":"boolean","description":"start it in the background and answer at once"}},
 "required":["command"]}}},
{"type":"function","function":{"name":"processes",
 "description":"The background processes that bash started: list them, read the end of one's output, or stop one with everything it started. They all end when the agent ends.",
 "parameters":{"type":"object","properties":{
  "action":{"type":"string","enum":["list","output","stop"]},
  "id":{"type":"integer","minimum":1,"description":"the process (output and stop)"}},
 "required":["action"]}}},
{"type":"function","function":{"name":"commit",
 "description":"Commit every change of the working directory to the session's branch with your message, and push it, so that the work is kept and reaches the session's merge request. What a prompt leaves changed is committed at its end anyway; commit yourself to keep steps apart.",
 "parameters":{"type":"object","properties":{
  "message":{"type":"string","description":"the commit message: a short first line, then the details"}},
 "required":["message"]}}}
])json";

ToolOutcome fail(std::string text) {
  return {std::move(text), true};
}

// The string member key, or why not.
Result<std::string> needString(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return Failf("missing \"{}\"", key);
  if (!v->is_string()) return Failf("\"{}\" must be a string", key);
  return std::string(v->get_string());
}

std::string optString(const bj::object& o, std::string_view key) {
  return json::StringOr(o, key);
}

// A positive integer member, or def; a non-integer is an error.
Result<int64_t> optPositive(const bj::object& o, std::string_view key, int64_t def) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return def;
  std::optional<int64_t> i = json::AsInt64(*v);
  // A number written as 3.0 counts as 3; 2.5 casts to 2, which is not equal to it, so it is
  // refused below.
  if (!i && v->is_double() &&
      v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
    i = static_cast<int64_t>(v->get_double());
  }
  if (!i || *i < 1) return Failf("\"{}\" must be a positive integer", key);
  return *i;
}

bool globMatch(const std::string& pattern, const std::string& rel) {
  if (pattern.empty()) return true;
  if (::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) return true;
  // "**/x" also names x at the top; a pattern without "/" matches a name at any depth.
  if (pattern.starts_with("**/") && ::fnmatch(pattern.c_str() + 3, rel.c_str(), 0) == 0) {
    return true;
  }
  // Here the pattern has matched no whole path, so main.c is tried against the last component and
  // finds src/main.c.
  if (pattern.find('/') == std::string::npos) {
    std::string base = fs::path(rel).filename().string();
    return ::fnmatch(pattern.c_str(), base.c_str(), 0) == 0;
  }
  return false;
}

ToolOutcome readFile(const Tools& t, const bj::object& a) {
  auto path = needString(a, "path");
  if (!path) return fail(path.error().message());
  auto offset = optPositive(a, "offset", 1);
  auto limit = optPositive(a, "limit", maxReadLines);
  if (!offset) return fail(offset.error().message());
  if (!limit) return fail(limit.error().message());
  auto p = t.Files().Locate(*path);
  if (!p) return fail(p.error().message());
  auto text = t.Files().Read(*p, maxReadFileBytes, *path);
  if (!text) return fail(text.error().message());
  const size_t first = static_cast<size_t>(*offset);
  const size_t most = std::min<size_t>(static_cast<size_t>(*limit), maxReadLines);
  std::string out;
  size_t lineNo = 0, pos = 0, shown = 0;
  std::string_view all = *text;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? all.npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    ++lineNo;
    if (lineNo < first) continue;
    if (shown == most || out.size() > maxToolOutputBytes) {
      out += fmt::format("[more lines follow; read on with offset={}]\n", lineNo);
      return {std::move(out), false};
    }
    std::string kept(line.substr(0, Utf8Cut(line, maxReadLineBytes)));
    if (kept.size() < line.size()) kept += " [line cut]";
    out += fmt::format("{:>6}\t{}\n", lineNo, kept);
    ++shown;
  }
  if (shown == 0) {
    if (lineNo == 0) return {fmt::format("{} is empty", *path), false};
    return {fmt::format("{} has {} lines; offset {} is past its end", *path, lineNo, first), false};
  }
  return {std::move(out), false};
}

ToolOutcome writeFile(const Tools& t, const bj::object& a) {
  auto path = needString(a, "path");
  if (!path) return fail(path.error().message());
  auto content = needString(a, "content");
  if (!content) return fail(content.error().message());
  if (content->size() > maxWriteBytes) {
    return fail(fmt::format("content is {} bytes, more than {}", content->size(), maxWriteBytes));
  }
  auto p = t.Files().Locate(*path, true);
  if (!p) return fail(p.error().message());
  if (auto st = t.Files().Write(*p, *content, *path); !st) return fail(st.error().message());
  return {fmt::format("wrote {} bytes to {}", content->size(), p->Rel), false};
}

ToolOutcome editFile(const Tools& t, const bj::object& a) {
  auto path = needString(a, "path");
  if (!path) return fail(path.error().message());
  auto oldText = needString(a, "old_text");
  if (!oldText) return fail(oldText.error().message());
  auto newText = needString(a, "new_text");
  if (!newText) return fail(newText.error().message());
  if (oldText->empty()) return fail("old_text is empty; use write_file to write a whole file");
  auto p = t.Files().Locate(*path);
  if (!p) return fail(p.error().message());
  auto text = t.Files().Read(*p, maxEditFileBytes, *path);
  if (!text) return fail(text.error().message());
  size_t at = text->find(*oldText);
  if (at == std::string::npos) {
    return fail(
        fmt::format("old_text was not found in {}; read the file and copy the text "
                    "exactly, white space included",
                    *path));
  }
  size_t count = 0;
  for (size_t i = at; i != std::string::npos; i = text->find(*oldText, i + 1))
    ++count;
  if (count > 1) {
    return fail(
        fmt::format("old_text occurs {} times in {}; include more of the surrounding "
                    "lines so that it matches exactly once",
                    count, *path));
  }
  if (text->size() - oldText->size() + newText->size() > maxEditFileBytes) {
    return fail(fmt::format("{} would grow past {} bytes", *path, maxEditFileBytes));
  }
  text->replace(at, oldText->size(), *newText);
  if (auto st = t.Files().Write(*p, *text, *path); !st) return fail(st.error().message());
  size_t line = 1 + static_cast<size_t>(std::count(text->begin(), text->begin() + at, '\n'));
  return {fmt::format("edited {}: replaced 1 occurrence at line {}", p->Rel, line), false};
}

// Where a listing or a search starts: a directory (dir open), or a single file.
struct Start {
  Workspace::Place place;
  UniqueFd dir;  // -1: place is not a directory
};

Result<Start> startAt(const Tools& t, const std::string& path) {
  auto p = t.Files().Locate(path);
  if (!p) return Fail(p.error());
  if (!p->Exists) return Failf("{}: no such file or directory", path);
  auto d = t.Files().OpenDir(*p, path);
  Start s{std::move(*p), {}};
  if (d) s.dir = std::move(*d);
  return s;
}

ToolOutcome listFiles(const Tools& t, const bj::object& a) {
  std::string path = optString(a, "path");
  std::string pattern = optString(a, "pattern");
  auto s = startAt(t, path);
  if (!s) return fail(s.error().message());
  if (s->dir.get() < 0) return {s->place.Rel + "\n", false};
  std::vector<std::string> names;
  size_t more = 0;
  bool whole =
      t.Files().Walk(s->dir.get(), s->place.Rel, maxWalkEntries,
                     [&](const std::string& rel, bool isDir, bool, int, const std::string&) {
                       if (!globMatch(pattern, rel)) return true;
                       if (names.size() == maxListEntries) {
                         ++more;
                       } else {
                         names.push_back(isDir ? rel + "/" : rel);
                       }
                       return true;
                     });
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names)
    out += n + "\n";
  if (more) out += fmt::format("[{} more not shown; narrow the path or the pattern]\n", more);
  if (!whole) out += fmt::format("[stopped after {} entries]\n", maxWalkEntries);
  if (out.empty()) out = pattern.empty() ? "(empty)\n" : "(nothing matches)\n";
  return {detail::HeadTail(out, maxToolOutputBytes), false};
}

ToolOutcome grep(const Tools& t, const bj::object& a, RunControl& control) {
  auto pattern = needString(a, "pattern");
  if (!pattern) return fail(pattern.error().message());
  std::string path = optString(a, "path");
  auto s = startAt(t, path);
  if (!s) return fail(s.error().message());
  regex_t rx;
  if (int rc = ::regcomp(&rx, pattern->c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
    char buf[256];
    ::regerror(rc, &rx, buf, sizeof buf);
    return fail(fmt::format("bad pattern: {}", buf));
  }
  std::unique_ptr<regex_t, void (*)(regex_t*)> guard(&rx, ::regfree);
  const auto deadline = RunControl::Clock::now() + maxGrepTime;
  std::string out;
  size_t matches = 0;
  bool stopped = false;
  std::string why;
  auto search = [&](const std::string& rel, int dir, const std::string& name) {
    if (control.Cancelled() || RunControl::Clock::now() > deadline) {
      why =
          control.Cancelled() ? "aborted" : fmt::format("stopped after {} s", maxGrepTime.count());
      stopped = true;
      return false;
    }
    auto text = Workspace::ReadIfSmall(dir, name, maxGrepFileBytes);
    if (!text || text->find('\0') != std::string::npos) return true;  // too big, binary
    size_t pos = 0, lineNo = 0;
    std::string line;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      size_t end = nl == std::string::npos ? text->size() : nl;
      line.assign(*text, pos, end - pos);
      pos = end + 1;
      ++lineNo;
      if (::regexec(&rx, line.c_str(), 0, nullptr, 0) != 0) continue;
      if (matches == maxGrepMatches) {
        why = fmt::format("more than {} matches; narrow the pattern or the path", maxGrepMatches);
        stopped = true;
        return false;
      }
      ++matches;
      std::string kept = line.substr(0, Utf8Cut(line, maxGrepLineBytes));
      out +=
          fmt::format("{}:{}:{}{}\n", rel, lineNo, kept, kept.size() < line.size() ? " [cut]" : "");
    }
    return true;
  };
  if (s->dir.get() >= 0) {
    t.Files().Walk(s->dir.get(), s->place.Rel, maxWalkEntries,
                   [&](const std::string& rel, bool, bool isRegular, int dir,
                       const std::string& name) { return !isRegular || search(rel, dir, name); });
  } else {
    search(s->place.Rel, s->place.Dir.get(), s->place.Name);
  }
  if (stopped) out += "[" + why + "]\n";
  if (matches == 0 && !stopped) out = "(no matches)\n";
  return {detail::HeadTail(out, maxToolOutputBytes), false};
}

// What a bash child printed, its head and its tail kept; filled on the command's thread.
struct Captured {
  // add runs on the command's thread while bash may call text before that thread has ended, so
  // both hold the lock.
  std::mutex mu;
  std::string head;  // guarded by mu
  std::string tail;  // guarded by mu; the last bytes, at most half the cap
  size_t total = 0;  // guarded by mu
  void add(std::string_view s) {
    std::lock_guard lock(mu);
    total += s.size();
    const size_t half = maxToolOutputBytes / 2;
    if (head.size() < half) {
      size_t n = std::min(half - head.size(), s.size());
      head.append(s.substr(0, n));
      s.remove_prefix(n);
    }
    tail.append(s);
    // Trimmed only past twice its share, so that a run of small chunks does not move the bytes
    // each time. With a cap of 100, 140 bytes give a head of 50 and a tail of 90; text trims that
    // to 50 and reports 40 cut.
    if (tail.size() > 2 * half) tail.erase(0, tail.size() - half);
  }
  std::string text() {
    std::lock_guard lock(mu);
    const size_t half = maxToolOutputBytes / 2;
    if (tail.size() > half) tail.erase(0, tail.size() - half);
    size_t cut = total - head.size() - tail.size();
    if (cut == 0) return head + tail;
    return fmt::format("{}\n[... {} bytes cut ...]\n{}", head, cut, tail);
  }
};

ToolOutcome startBackground(const Tools& t, const std::string& command) {
  if (!t.Jobs()) return fail("background processes are not available here");
  auto s = t.Jobs()->Start(t.Shell(), command, t.Files().Root());
  if (!s) return fail(s.error().message());
  return {fmt::format("started background process {}; its output goes to {}. Read it with the "
                      "processes tool ({{\"action\":\"output\",\"id\":{}}}), stop it with "
                      "{{\"action\":\"stop\",\"id\":{}}}; it ends when the agent ends.",
                      s->ID, s->LogPath, s->ID, s->ID),
          false};
}

ToolOutcome processes(const Tools& t, const bj::object& a, const ToolLimits& limits) {
  if (!t.Jobs()) return fail("background processes are not available here");
  auto action = needString(a, "action");
  if (!action) return fail(action.error().message());
  if (*action == "list") return {t.Jobs()->List(), false};
  if (*action != "output" && *action != "stop") {
    return fail(fmt::format("unknown action \"{}\"; use list, output or stop", *action));
  }
  auto id = optPositive(a, "id", 0);
  if (!id) return fail(id.error().message());
  if (*id == 0) return fail(fmt::format("\"{}\" needs the process's \"id\"", *action));
  int n = static_cast<int>(std::min<int64_t>(*id, INT32_MAX));
  auto r = *action == "output" ? t.Jobs()->Output(n, maxToolOutputBytes)
                               : t.Jobs()->Stop(n, limits.Grace + guardSlack);
  if (!r) return fail(r.error().message());
  return {std::move(*r), false};
}

ToolOutcome bash(const Tools& t, const bj::object& a, const ToolLimits& limits,
                 const std::shared_ptr<RunControl>& ctl) {
  RunControl& control = *ctl;
  auto command = needString(a, "command");
  if (!command) return fail(command.error().message());
  const bj::value* bg = a.if_contains("background");
  if (bg && !bg->is_bool() && !bg->is_null()) return fail("\"background\" must be true or false");
  if (bg && bg->is_bool() && bg->get_bool()) return startBackground(t, *command);
  auto timeout = optPositive(a, "timeout_s", limits.BashDefault.count());
  if (!timeout) return fail(timeout.error().message());
  const auto limit = std::chrono::seconds(std::min<int64_t>(*timeout, limits.BashMax.count()));

  auto out = std::make_shared<Captured>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto exit = std::make_shared<Result<ExitStatus>>(ExitStatus{});
  auto run =
      std::make_unique<CommandRun>(Guarded({limits.GuardProgram, limits.Grace},
                                           Command{.Args = {t.Shell(), "-c", *command},
                                                   .Dir = t.Files().Root(),
                                                   .OwnProcessGroup = true},
                                           GuardMode::Tool),
                                   CommandRun::Callbacks{
                                       .OnOutput = [out](std::string chunk) { out->add(chunk); },
                                       .OnEnd =
                                           [ended, exit, ctl](Result<ExitStatus> r) {
                                             *exit = std::move(r);
                                             ended->store(true);
                                             ctl->Poke();
                                           },
                                   });
  auto isEnded = [&] { return ended->load(); };
  control.WaitUntil(RunControl::Clock::now() + limit, isEnded);
  std::string note;
  if (!ended->load()) {
    note = control.Cancelled()
               ? "[aborted: its processes were ended]"
               : fmt::format("[timed out after {} s: its processes were ended]", limit.count());
    // The guard ends the whole tree, SIGKILL after the grace; it is killed itself only when it
    // has not managed to in time.
    run->Signal(SIGTERM);
    control.WaitUntil(RunControl::Clock::now() + limits.Grace + guardSlack, isEnded, true);
    if (!ended->load()) {
      run->Signal(SIGKILL);
      control.WaitUntil(RunControl::Clock::now() + limits.EndWait, isEnded, true);
    }
    if (!ended->load()) {
      // Something that left the group holds the output open: its thread cannot be joined.
      Log("agent: bash: the command's output is still open; leaving it behind");
      (void)run.release();
      return fail(out->text() + "\n" + note + "\n[its output is still held open]");
    }
  }
  run.reset();
  std::string text = out->text();
  if (!*exit) return fail(fmt::format("cannot run {}: {}", t.Shell(), exit->error().message()));
  const ExitStatus& x = **exit;
  if (!note.empty()) return fail(text + (text.empty() || text.ends_with('\n') ? "" : "\n") + note);
  if (x.Success()) return {text.empty() ? "(no output)" : text, false};
  return fail(text + (text.empty() || text.ends_with('\n') ? "" : "\n") + "[" + x.String() + "]");
}

}  // namespace

namespace detail {

std::string HeadTail(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t half = max / 2;
  size_t head = Utf8Cut(text, half);
  // With max 10 and 15 ASCII letters, half is 5, the head is bytes 0 to 4, the tail starts at 10
  // and 5 bytes are cut. The marker is added on top of max.
  size_t tailStart = text.size() - half;
  // Moves over UTF-8 continuation bytes (10xxxxxx), so the tail starts with a whole character.
  while (tailStart < text.size() && (static_cast<unsigned char>(text[tailStart]) & 0xC0) == 0x80)
    ++tailStart;
  return fmt::format("{}\n[... {} bytes cut ...]\n{}", text.substr(0, head), tailStart - head,
                     text.substr(tailStart));
}

}  // namespace detail

std::string BashToolShell() {
  auto bash = FindProgram("bash");
  return bash ? *bash : "/bin/sh";
}

Tools::Tools(const std::string& root, ToolLimits limits, Background* background,
             std::optional<GitWork> work, CommitSink onCommit)
    : files_(root),
      limits_(std::move(limits)),
      background_(background),
      work_(std::move(work)),
      onCommit_(std::move(onCommit)) {}

std::string Tools::Definitions(bool commits) {
  auto all = json::Parse(definitionsJSON);
  bj::array offered;
  for (const auto& d : all->get_array()) {
    if (!commits && d.at("function").at("name") == "commit") continue;
    offered.push_back(d);
  }
  return bj::serialize(offered);
}

namespace {

ToolOutcome commitTool(const Tools& t, const bj::object& a) {
  if (!t.Work())
    return fail("there is no branch to commit to: the session was not spawned with one");
  std::string message = json::StringOr(a, "message");
  if (TrimSpace(message).empty()) return fail("commit needs a message");
  CommitResult r = CommitAndPush(*t.Work(), message);
  if (t.OnCommit() && (!r.commit.empty() || !r.error.empty())) t.OnCommit()(r);
  return {CommitToolText(r), !r.error.empty()};
}

}  // namespace

ToolOutcome Tools::Run(std::string_view name, std::string_view argumentsJSON,
                       const std::shared_ptr<RunControl>& control) const {
  try {
    auto v = json::Parse(argumentsJSON.empty() ? std::string_view("{}") : argumentsJSON);
    if (!v || !v->is_object()) {
      return fail(fmt::format("the arguments of {} are not a JSON object", name));
    }
    const auto& a = v->get_object();
    if (name == "read_file") return readFile(*this, a);
    if (name == "write_file") return writeFile(*this, a);
    if (name == "edit_file") return editFile(*this, a);
    if (name == "list_files") return listFiles(*this, a);
    if (name == "grep") return grep(*this, a, *control);
    if (name == "bash") return bash(*this, a, limits_, control);
    if (name == "processes") return processes(*this, a, limits_);
    if (name == "commit" && work_) return commitTool(*this, a);
    return fail(fmt::format(
        "there is no tool \"{}\"; the tools are read_file, write_file, edit_file, list_files, "
        "grep, bash, processes{}",
        name, work_ ? " and commit" : ""));
  } catch (const std::exception& e) {
    // The file system library throws on allocation failures and the like: a failed call.
    return fail(fmt::format("{} failed: {}", name, e.what()));
  }
}

}  // namespace velk::agent
