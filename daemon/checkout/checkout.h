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

 private:
  const CheckoutConfig cfg_;
  std::unique_ptr<detail::RepoNamer> namer_;
};

}  // namespace velk
