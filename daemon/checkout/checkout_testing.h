// The parts of Checkouts (checkout/checkout.h), for tests: the clone or pull, the clone URL and
// its credential, one git command, and the naming of checkouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkout/checkout.h"
#include "common/error.h"

namespace velk::detail {

// HTTP Basic credentials for user "oauth2" with the token as password, sent only to URLs that
// start with scope.
struct Credential {
  std::string scope;  // the canonical base URL followed by "/"
  std::string token;
};

struct CloneURL {
  std::string url;  // canonical; never holds the credential
  std::optional<Credential> credential;
};

// Longest tail of git's output kept in an error text.
constexpr std::size_t maxGitOutput = 500;  // bytes
// Longest tail of git's output held while it runs (a server's messages can be endless); room to
// scrub the credential before the cut to maxGitOutput.
constexpr std::size_t maxGitOutputHeld = 64 << 10;  // bytes

// Brings reposDir/name up to date with repo: "git pull --ff-only" when it holds a checkout
// (branch unused), otherwise runs "git clone [--branch branch] -- URL dir". Either way reposDir
// is first made private (makePrivateDir): checkouts hold the code of private repositories. A
// clone that fails leaves no checkout directory behind unless one was there before.
// Errors: cloneURL's or the directory's, unchanged; "git pull <repo>: ..." and
// "git clone <repo>: ..." wrapping gitRun's error.
// name is the checkout's directory name (see RepoNamer); one that is not a plain file name is
// refused.
Status cloneOrUpdate(const CheckoutConfig& cfg, const std::string& repo, const std::string& branch,
                     const std::string& name);

// base + "/" + repo + ".git" in canonical form, and the credential when one applies: a non-empty
// stored token, a base URL without user information, and a URL under the base URL. An
// unreadable token counts as none. Errors: the URL does not parse.
Result<CloneURL> cloneURL(const CheckoutConfig& cfg, const std::string& repo);

// Runs git with args in dir (the daemon's working directory when empty), empty standard input,
// never prompting, in a process group of its own. After timeout the group is killed and the run
// fails with "timed out after <n>s (VELK_GIT_TIMEOUT)". On failure (git not started, non-zero
// exit, time-out) the error is the run's own, or "<run error>: <output>" with the output
// trimmed, cleaned of the credential and cut to its last maxGitOutput bytes.
Status gitRun(const std::string& dir, const std::vector<std::string>& args,
              const std::optional<Credential>& credential,
              std::chrono::milliseconds timeout = defaultGitTimeout);

// Runs git with args in dir as gitRun does, with input (or nothing) on its standard input, and
// gives what it wrote to standard output, at most limit bytes ("git output exceeds <limit>
// bytes" beyond). A failure's text ends with the last of its standard error.
Result<std::string> gitCapture(const std::string& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, size_t limit,
                               std::optional<std::string> input = std::nullopt);

// True when id can name a session's copy: 1 to 64 ASCII letters, digits, "-" and "_".
bool validSessionID(std::string_view id);
// reposDir/sessions: where the sessions' copies live.
std::string sessionsDir(const CheckoutConfig& cfg);
// Reads a copy's SessionCopy from the text of its configuration file (the velk.* keys
// NewSessionCopy writes); nullopt when they are missing.
std::optional<SessionCopy> sessionCopyFromConfig(std::string_view config, std::string dir);
// Why GitLab refused a push, from git's output.
PushRefusal pushRefusal(std::string_view output);

// The steps of Checkouts' NewSessionCopy (checkout: the checkout's directory), SessionCopyOf
// and PushSessionBranch.
Result<SessionCopy> newSessionCopy(const CheckoutConfig& cfg, const std::string& sessionID,
                                   const std::string& repo, const std::string& checkout,
                                   const std::string& base, const std::string& originURL);
Result<std::optional<SessionCopy>> readSessionCopy(const CheckoutConfig& cfg,
                                                   const std::string& sessionID);
Result<std::string> pushSessionBranch(const CheckoutConfig& cfg, const SessionCopy& copy,
                                      const std::string& lease, PushRefusal* refusal);
Result<std::string> branchTip(const CheckoutConfig& cfg, const SessionCopy& copy);
Result<BranchDiff> branchDiff(const CheckoutConfig& cfg, const SessionCopy& copy,
                              const std::string& target);

// The checkout directory of name.
std::string checkoutDir(const CheckoutConfig& cfg, const std::string& name);
// True when dir/.git exists and is a directory.
bool checkoutPresent(const std::string& dir);
// The variables git gets on top of the daemon's environment.
std::vector<std::pair<std::string, std::string>> gitEnv(
    const std::optional<Credential>& credential);
// The error of a failed git run with its collected output (see gitRun).
Error gitFailure(const Error& run, std::string_view output,
                 const std::optional<Credential>& credential);
// Creates dir with mode 0700 (parents as MkdirAll, common/fs.h), or takes the group's and others'
// bits away from an existing one. Errors: "mkdir ..." or "chmod <dir>: ..." when it cannot be made
// private.
Status makePrivateDir(const std::string& dir);
// The last value of section[.subsection].key in the text of a git configuration file, reading
// the file format as git writes it (quotes, escapes, comments, continued lines). Section and key
// names compare without case, subsections exactly.
std::optional<std::string> gitConfigValue(std::string_view text, std::string_view section,
                                          std::string_view subsection, std::string_view key);

// Names a repository's checkout directory, volume ("velk-repo-<name>"), seed container
// ("velk-seed-<name>") and turn. Checkouts owns one; the spawner asks it once per job, before the
// job waits for the turn of the name it gets.
//
// The slug of a path is not unique: a/b-c and a-b/c share "a-b-c". The first repository seen with
// a slug keeps the plain slug; any other gets "<slug>-<8 hex digits>", the digits a hash (32-bit
// FNV-1a) of its path, the same in every process. A name belongs to a repository when this namer
// gave it to it (claims last for the process's life), or, for a name not yet claimed, when the
// checkout of that name records the repository's URL as remote.origin.url (its canonical clone
// URL, or any URL whose path ends in "/<repo>.git", should the base URL change). A repository
// whose checkout lives under its alternate name keeps it. Paths whose slug nobody else uses get
// the plain slug.
//
// Thread-safe: one lock of its own, held while it reads a checkout's configuration.
class RepoNamer {
 public:
  explicit RepoNamer(CheckoutConfig cfg) : cfg_(std::move(cfg)) {}

  // The name of repo, the same on every call. Errors: both its names belong to other
  // repositories (a hash collision among paths with one slug).
  Result<std::string> Name(const std::string& repo);

  static std::string alternateName(const std::string& repo);

 private:
  // Whether the checkout named name records repo's URL; nullopt when it records none (no
  // checkout, no readable configuration, no origin URL).
  std::optional<bool> checkoutBelongsTo(const std::string& name, const std::string& repo) const;
  bool takenByOther(const std::string& name, const std::string& repo) const;

  const CheckoutConfig cfg_;
  std::mutex mu_;
  // Guarded by mu_: name given to each repository, and repository holding each name.
  std::map<std::string, std::string> nameOf_;
  std::map<std::string, std::string> holderOf_;
};

}  // namespace velk::detail
