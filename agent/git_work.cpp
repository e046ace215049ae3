/*
 * Commits everything that changed in a working tree and pushes it, running git as a child process
 * step by step: status, add, a diff of the index, commit, rev-parse, push. Each step builds on the
 * one before, and the first failure ends the run with its text in the result's error. The same
 * result then feeds the event and the text for the model, where an empty hash together with an
 * empty error means there was nothing to commit.
 */
#include "agent/git_work.h"

#include <optional>

#include "common/env.h"
#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"

namespace velk::agent {

namespace {

// The end of git's messages kept in an error.
constexpr size_t maxGitErrorBytes = 500;

// On success output is what git printed, NULs and the last newline included; on failure it is the
// error text.
struct GitRun {
  bool ok = false;
  std::string output;
};

std::string tail(std::string_view s, size_t n) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  if (s.size() > n) s = s.substr(s.size() - n);
  return std::string(s);
}

// One git command in the working tree, never prompting. The working tree may belong to
// another user than the agent's (a daemon that copied it as its own): git is told it is safe,
// as this one command's configuration, which git honours from there and not from the tree.
GitRun git(const GitWork& work, std::vector<std::string> args, std::chrono::seconds limit,
           std::optional<std::string> input = std::nullopt,
           std::vector<std::pair<std::string, std::string>> env = {}) {
  Command cmd = GitCommand(work.layer, std::move(args), work.dir);
  cmd.Env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // git reads as many numbered pairs as GIT_CONFIG_COUNT says, counting from 0: a second pair
  // needs a count of 2, or git ignores it.
  cmd.Env.emplace_back("GIT_CONFIG_COUNT", "1");
  cmd.Env.emplace_back("GIT_CONFIG_KEY_0", "safe.directory");
  cmd.Env.emplace_back("GIT_CONFIG_VALUE_0", "*");
  for (auto& e : env)
    cmd.Env.push_back(std::move(e));
  cmd.Stdin = std::move(input);
  cmd.OwnProcessGroup = true;
  auto out = RunCommand(cmd, limit);
  if (!out) return {false, out.error().message()};
  if (out->TimedOut) {
    return {false, fmt::format("{} (git took longer than {} s)", tail(out->Text, maxGitErrorBytes),
                               limit.count())};
  }
  if (!out->Exit.Success()) {
    return {false, fmt::format("{}: {}", out->Exit.String(), tail(out->Text, maxGitErrorBytes))};
  }
  return {true, std::move(out->Text)};
}

std::string_view statusName(char c) {
  switch (c) {
    // A copy is a new path, hence added. Letters not listed, such as T for a changed file type,
    // count as modified.
    case 'A':
    case 'C':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    default:
      return "modified";
  }
}

std::string firstLine(std::string_view s) {
  return std::string(s.substr(0, s.find('\n')));
}

}  // namespace

CommitResult CommitAndPush(const GitWork& work, std::string_view message) {
  CommitResult r{.branch = work.branch};
  auto status =
      git(work, {"status", "--porcelain", "-z", "--untracked-files=all"}, gitLocalTimeout);
  if (!status.ok) {
    r.error = "git status: " + status.output;
    return r;
  }
  if (status.output.empty()) return r;
  if (auto added = git(work, {"add", "-A"}, gitLocalTimeout); !added.ok) {
    r.error = "git add: " + added.output;
    return r;
  }
  // Read from the index after the add, so that new files are listed too. A detected rename would
  // come as one status with two paths and shift the pairs after it; with --no-renames it is a
  // deleted path and an added one.
  auto staged =
      git(work, {"diff", "--cached", "--name-status", "-z", "--no-renames"}, gitLocalTimeout);
  if (!staged.ok) {
    r.error = "git diff: " + staged.output;
    return r;
  }
  std::vector<std::string_view> parts;
  ForEachPart(staged.output, '\0', [&](std::string_view p) { parts.push_back(p); });
  // Status and path alternate: A, a.txt, D, b.txt makes i 0, then 2, and fileCount 2. An empty
  // part after the last NUL ends the loop. The parts are views into staged.output, which must stay
  // alive and unchanged until here.
  for (size_t i = 0; i + 1 < parts.size() && !parts[i].empty(); i += 2) {
    ++r.fileCount;
    if (r.files.size() < maxCommitEventFiles) {
      r.files.emplace_back(std::string(parts[i + 1]), std::string(statusName(parts[i][0])));
    }
  }
  if (r.fileCount == 0) return r;  // only what .gitignore keeps out changed

  std::string msg(message.substr(0, Utf8Cut(message, maxCommitMessageBytes)));
  // git refuses a commit whose message is blank.
  if (TrimSpace(msg).empty()) msg = "velk-agent: changes";
  r.subject = firstLine(TrimSpace(msg));
  if (auto committed = git(work, {"commit", "-q", "-F", "-"}, gitLocalTimeout, msg);
      !committed.ok) {
    r.error = "git commit: " + committed.output;
    return r;
  }
  auto head = git(work, {"rev-parse", "HEAD"}, gitLocalTimeout);
  if (!head.ok) {
    r.error = "git rev-parse: " + head.output;
    return r;
  }
  r.commit = firstLine(head.output);
  // Pushing HEAD takes along commits that an earlier failed push left behind. A failure here keeps
  // r.commit set, which is how CommitToolText tells "not pushed" from "not committed".
  auto pushed = git(work, {"push", "-q", "origin", "HEAD:refs/heads/" + work.branch},
                    gitPushTimeout, std::nullopt, {{"VELK_TOKEN", work.token}});
  r.pushed = pushed.ok;
  if (!pushed.ok) r.error = "git push: " + pushed.output;
  return r;
}

std::string PromptCommitMessage(std::string_view prompt, std::string_view answer) {
  std::string_view first = TrimSpace(prompt);
  first = TrimSpace(first.substr(0, first.find('\n')));
  // The limit is in bytes and applies before the ellipsis, whose 3 bytes in UTF-8 can bring the
  // subject to 75.
  std::string subject(first.substr(0, Utf8Cut(first, maxCommitSubjectBytes)));
  if (subject.size() < first.size()) subject += "…";
  if (subject.empty()) subject = "velk-agent: changes";
  std::string msg = subject + "\n\nPrompt:\n\n" + std::string(TrimSpace(prompt)) + "\n";
  if (!TrimSpace(answer).empty()) msg += "\nAnswer:\n\n" + std::string(TrimSpace(answer)) + "\n";
  // The answer stands last, so an overlong message loses the end of the answer before any of the
  // prompt.
  return msg.substr(0, Utf8Cut(msg, maxCommitMessageBytes));
}

Event CommitEvent(const CommitResult& r, std::string_view promptID, int64_t ts) {
  Event e{.Type = "commit", .TS = ts};
  e.Str("commit", r.commit).Str("branch", r.branch).Str("message", r.subject);
  json::Writer files;
  files.BeginArray();
  for (const auto& [path, status] : r.files) {
    files.BeginObject().Member("path", path).Member("status", status).EndObject();
  }
  files.EndArray();
  e.Raw("files", files.Take());
  e.Int("fileCount", static_cast<int64_t>(r.fileCount));
  e.Bool("pushed", r.pushed);
  if (!r.error.empty()) e.Str("error", r.error);
  if (!promptID.empty()) e.Str("promptId", promptID);
  return e;
}

std::string CommitToolText(const CommitResult& r) {
  if (r.commit.empty() && r.error.empty()) return "nothing to commit: no file changed";
  if (r.commit.empty()) return "not committed: " + r.error;
  std::string text =
      fmt::format("committed {} on {} ({} files)", r.commit.substr(0, 12), r.branch, r.fileCount);
  text += r.pushed ? "; pushed" : "; not pushed: " + r.error;
  return text;
}

}  // namespace velk::agent
