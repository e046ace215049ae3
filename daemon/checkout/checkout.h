// Repository checkouts: the daemon's local copy of each GitLab repository it spawns sessions
// from, cloned the first time and fast-forwarded on later jobs, all through the `git` tool.
//
// Every call blocks (git, file reads): call it from a spawn worker's thread or the blocking pool.
// The spawner runs at most one job of a repository at a time, so no two git commands work on
// one checkout at once.
//
// The stored GitLab token reaches git for one command only, as an HTTP header in git's
// configuration given through the child's environment and scoped to URLs under the GitLab base
// URL. It is never in an argument list, in the checkout's files or in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/settings.h"

namespace velk {

namespace detail {
class RepoNamer;
}

struct CheckoutConfig {
  std::string baseURL;   // GitLab base URL, trailing "/" already removed
  std::string reposDir;  // directory holding one checkout directory per repository
  // Reads the stored GitLab token: nullopt when there is none; an error when unreadable (then
  // git runs without a credential).
  std::function<Result<std::optional<std::string>>()> readToken;
  // One git command, from start to exit; then it is killed with everything it started: a server
  // that accepts and never answers must not hold a spawn job, and its repository, for ever.
  std::chrono::milliseconds gitTimeout = defaultGitTimeout;  // VELK_GIT_TIMEOUT
};

// A session's own copy of its repository (a spawn with "workspace": "session"): a bare
// repository the daemon keeps at reposDir/sessions/<session id>.git, with the repository's
// branches and tags as its checkout last fetched them and the session's branch. The session's
// agent fetches from it and pushes to its branch through the daemon's git route (git/git.h); a
// merge request pushes that branch on to GitLab from it. It holds no credential.
struct SessionCopy {
  std::string sessionID;
  std::string repo;    // "group/project"
  std::string branch;  // the session's branch, "velk/" + 12 hex digits of its id
  std::string target;  // the branch it started from: a merge request's target
  std::string dir;     // the bare repository

  friend bool operator==(const SessionCopy&, const SessionCopy&) = default;
};

// One file a session's branch changed, as the merge request's diff shows it.
struct ChangedFile {
  std::string path;
  std::string oldPath;  // where a renamed file came from; "" otherwise
  std::string status;   // "added", "modified", "deleted", "renamed" or "changed" (its type)
  std::string before;   // its text at the start of the branch ("" when added)
  std::string after;    // its text at the branch's tip ("" when deleted)
  bool binary = false;  // not text: neither text is given
  bool cut = false;     // too large to show (maxDiffFileBytes, maxDiffBytes): neither is given
};

// What a session's branch changed since it left its target.
struct BranchDiff {
  std::string base;     // the commit the branch left its target at (their merge base)
  std::string head;     // the branch's tip
  int64_t commits = 0;  // on the branch after base
  std::vector<ChangedFile> files;
  bool filesCut = false;  // more than maxDiffFiles files changed: the rest are left out
};

// Limits of a BranchDiff: files listed, bytes of one side of one file, bytes of all texts.
inline constexpr size_t maxDiffFiles = 300;
inline constexpr size_t maxDiffFileBytes = 256 << 10;
inline constexpr size_t maxDiffBytes = 8 << 20;

// True when name may follow "refs/heads/" as git's check-ref-format allows, and does not begin
// with "-" (it would read as an option).
bool ValidBranchName(std::string_view name);

// The session's branch name: "velk/" and the first 12 characters of its id without "-" (its
// agent container's name ends the same).
std::string SessionBranch(std::string_view sessionID);

// How a push of a session's branch to GitLab went wrong; see Checkouts::PushSessionBranch.
enum class PushRefusal {
  None,       // not refused: the transfer itself failed (unreachable, timed out)
  Moved,      // GitLab's branch holds commits that this session did not push
  Protected,  // the project protects the branch
  Denied,     // the token may not push (its scopes, or the account's role)
  Other,      // refused for another reason, said in git's output
};

// The checkouts under one repositories directory. Thread-safe.
class Checkouts {
 public:
  explicit Checkouts(CheckoutConfig cfg);
  ~Checkouts();

  // The name of repo's checkout directory, volume ("velk-repo-<name>"), seed container and turn:
  // its slug, or, when another repository holds the slug, "<slug>-<8 hex digits>"
  // (detail::RepoNamer). The same on every call. Errors: both names belong to other
  // repositories.
  Result<std::string> Name(const std::string& repo);

  // Brings the checkout named name up to date with repo: "git pull --ff-only" when it holds a
  // checkout (branch unused), otherwise a clone of branch (the default branch when empty).
  // Errors as detail::cloneOrUpdate's: "git clone <repo>: ...", "git pull <repo>: ...", and the
  // directory's or the URL's.
  Status Update(const std::string& repo, const std::string& branch, const std::string& name);

  // The checkout directory of name.
  std::string Dir(const std::string& name) const;

  // Makes the session's copy from the up-to-date checkout named name: its branch starts at
  // base's tip (the repository's default branch when base is empty), and a working tree of it
  // is laid out at SeedDir(sessionID) for the session's workspace, its origin originURL (the
  // daemon's git route as the container reaches it), with a credential helper that hands git
  // the session token from VELK_TOKEN and nothing else. Errors: "invalid branch name ...",
  // "branch <base> not found in <repo>", "session copy <id>: ..." around git's or the file
  // system's; nothing of the copy is left after an error.
  Result<SessionCopy> NewSessionCopy(const std::string& sessionID, const std::string& repo,
                                     const std::string& name, const std::string& base,
                                     const std::string& originURL);
  // Where NewSessionCopy lays out the working tree the workspace is seeded from; RemoveSeed
  // deletes it once the seed has copied it.
  std::string SeedDir(const std::string& sessionID) const;
  void RemoveSeed(const std::string& sessionID) const;
  // The session's copy, nullopt when it has none (a shared workspace, another daemon's
  // session, a malformed id). Errors: its configuration cannot be read.
  Result<std::optional<SessionCopy>> SessionCopyOf(const std::string& sessionID) const;
  // Deletes the session's copy and seed, if any.
  Status RemoveSessionCopy(const std::string& sessionID) const;

  // The commit the copy's branch holds now. Errors: the branch is gone, git's.
  Result<std::string> BranchTip(const SessionCopy& copy) const;
  // What the copy's branch changed against target (a branch of the copy), within the limits
  // above. Errors: "branch <target> not found in <repo>", git's.
  Result<BranchDiff> Diff(const SessionCopy& copy, const std::string& target) const;

  // Pushes the copy's branch to the same branch on GitLab with the stored token (the checkout's
  // header credential), never forcing over commits that are not ours: GitLab's branch must hold
  // lease now ("" : it must not exist). Gives the commit pushed. Errors carry git's last
  // messages, cleaned of the credential; refusal (when given) tells why GitLab refused.
  Result<std::string> PushSessionBranch(const SessionCopy& copy, const std::string& lease,
                                        PushRefusal* refusal = nullptr) const;

 private:
  const CheckoutConfig cfg_;
  std::unique_ptr<detail::RepoNamer> namer_;
};

}  // namespace velk
