// Merge requests: a session's branch, from the daemon's copy of its repository
// (checkout/checkout.h), pushed to GitLab with the connected account's token and opened there as
// a merge request through GitLab's API (POST /projects/:id/merge_requests). Once it is open,
// every later push of the session through the git route goes on to the same branch, and so to
// the same merge request, on its own; its state and any failure go to the store (the session
// list shows them) and to onChange.
//
// Never forced over: each push to GitLab leases GitLab's branch on the commit pushed last (or on
// its absence, the first time), so commits that someone else pushed there are never lost.
//
// Threading: Open and Show block (git, GitLab, the store): call them on the blocking pool.
// Pushed returns at once; the update it asks for runs on the blocking pool. The updates and
// opens of one session run one at a time, in order; pushes that come while one runs are taken
// up by one more update after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkout/checkout.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/types.h"

namespace velk {

class Store;
class GitLab;

// What a merge request's failure is, for the endpoint's status: mergeRequestRefused (409: the
// request does not fit the present state, and the message says what to change), and
// errNoSessionCopy (404); GitLab's own failures are GitLabError (502), errNotConnected (409).
extern const ErrorKind mergeRequestRefused;
const Error& errNoSessionCopy();
int MergeRequestStatus(const Error& err);

// The most of the session's text a description holds: prompts listed and bytes of each, bytes
// of the last answer, and events read to find them (from the first).
inline constexpr size_t maxDescriptionPrompts = 30;
inline constexpr size_t maxDescriptionPromptBytes = 2000;
inline constexpr size_t maxDescriptionAnswerBytes = 16 << 10;
inline constexpr size_t maxDescriptionEvents = 100'000;
// GitLab's limit of a merge request's title.
inline constexpr size_t maxTitleBytes = 255;

struct MergeRequestConfig {
  std::shared_ptr<Store> store;
  std::shared_ptr<Checkouts> checkouts;
  std::shared_ptr<GitLab> gitlab;
  // VELK_PUBLIC_URL: where browsers reach the daemon, for the link back to the session in a
  // description; "" leaves the link out.
  std::string publicURL;
  // Every change of a merge request (opened, moved on, its state, a failure of an update), on
  // the thread that made it. It must not block.
  std::function<void(const MergeRequestRow&)> onChange;
};

// What the UI shows before a merge request is opened, and after.
struct MergeRequestPreview {
  std::string branch, target;
  BranchDiff diff;
  std::optional<MergeRequestRow> mergeRequest;
};
void Write(json::Writer& w, const MergeRequestPreview& p);

// What POST /api/sessions/{id}/merge-request may say; what it leaves out is made.
struct OpenRequest {
  std::optional<std::string> title, description, target;
};

class MergeRequests : public std::enable_shared_from_this<MergeRequests> {
 public:
  explicit MergeRequests(MergeRequestConfig cfg);

  // The session's branch against its target, and its merge request if it has one. Errors:
  // errNoSessionCopy, the store's, git's.
  Result<MergeRequestPreview> Show(const std::string& sessionID);

  // Pushes the session's branch to GitLab and opens its merge request (title: the first prompt;
  // description: the prompts, the agent's last answer and the link back; remove_source_branch
  // set), and records it. When one is open already, brings it up to date instead and gives it
  // (created false). ctx cancels GitLab's requests. Errors (their text names the cause and the
  // remedy): errNoSessionCopy; errNotConnected; mergeRequestRefused for a token without the
  // scope "api", a branch with no commits beyond its target, a branch that moved on GitLab, a
  // protected branch, a push the token may not make, a target GitLab refuses; GitLabError for
  // GitLab's other failures; git's and the store's.
  struct Opened {
    MergeRequestRow mergeRequest;
    bool created = false;
  };
  Result<Opened> Open(ContextPtr ctx, const std::string& sessionID, const OpenRequest& req);

  // The session's branch in copy took a push: when the session has a merge request, its branch
  // on GitLab is brought up to date in the background. Any thread.
  void Pushed(const SessionCopy& copy);

  // The session was forgotten: its copy goes too (its merge request's record went with the
  // session). Blocks.
  Status Forget(const std::string& sessionID);

 private:
  // One session's updates: whether one runs, and whether a push came since it began.
  struct updates {
    bool running = false;
    bool again = false;
  };
  // The lock that keeps one session's opens and updates apart.
  std::shared_ptr<std::mutex> sessionLock(const std::string& sessionID);
  // Pushes the branch on to GitLab when it moved since the last push, and takes the merge
  // request's state; records and announces what changed. Under the session's lock.
  Status update(const SessionCopy& copy, MergeRequestRow row, const ContextPtr& ctx);
  Status record(const MergeRequestRow& row);

  const MergeRequestConfig cfg_;
  std::mutex mu_;  // guards locks_ and updates_
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
  std::map<std::string, updates> updates_;
};

}  // namespace velk
