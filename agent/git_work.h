// velk-agent's commits. A session spawned with a branch of its own (VELK_BRANCH) has a working
// tree whose origin is the daemon's git route; the agent commits what a prompt changed there,
// and what the model asks for with its commit tool, and pushes it to that branch with the
// session token, which origin's credential helper takes from VELK_TOKEN: the agent hands it to
// its own git alone, never to the commands the model runs. git is the layer's (layer.h), or the
// machine's outside a layer, so a base image without git serves.
//
// Every call blocks on git: run it on a thread of its own, never on the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/event.h"
#include "agent/layer.h"

namespace velk::agent {

// Time limits of the agent's git commands: those in the working tree, and the push.
inline constexpr std::chrono::seconds gitLocalTimeout{120};
inline constexpr std::chrono::seconds gitPushTimeout{300};
// A commit's subject, its whole message, and the files a commit event names at most.
inline constexpr size_t maxCommitSubjectBytes = 72;
inline constexpr size_t maxCommitMessageBytes = 16 << 10;
inline constexpr size_t maxCommitEventFiles = 200;

// Where the agent commits and pushes to.
struct GitWork {
  Layer layer;
  std::string dir;     // the working tree
  std::string branch;  // VELK_BRANCH: origin's branch to push to
  std::string token;   // VELK_TOKEN, for origin's credential helper
};

struct CommitResult {
  std::string commit;  // "" when nothing changed, or the commit failed
  std::string branch;
  std::string subject;                                     // the message's first line
  std::vector<std::pair<std::string, std::string>> files;  // (path, status), at most the limit
  size_t fileCount = 0;                                    // all of them
  bool pushed = false;
  std::string error;  // why the commit or the push failed; "" when neither did

  friend bool operator==(const CommitResult&, const CommitResult&) = default;
};

// Commits everything that changed in work.dir (new files too, ignored ones not) with message
// and pushes HEAD to origin's work.branch. Nothing changed: an empty result.
CommitResult CommitAndPush(const GitWork& work, std::string_view message);

// The message of the commit that ends a prompt: the prompt's first line (cut to
// maxCommitSubjectBytes) as its subject, then the whole prompt and the agent's last answer.
std::string PromptCommitMessage(std::string_view prompt, std::string_view answer);

// "commit": commit, branch, message (the subject), files ({path, status}, at most
// maxCommitEventFiles), fileCount (all of them), pushed, and error when something failed.
Event CommitEvent(const CommitResult& r, std::string_view promptID, int64_t ts);
// What the commit tool tells the model.
std::string CommitToolText(const CommitResult& r);

}  // namespace velk::agent
