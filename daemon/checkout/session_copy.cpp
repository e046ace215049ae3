// Sessions' own copies of their repository: made from the checkout at a spawn, read by the git
// route, pushed on to GitLab for a merge request.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "checkout/checkout_testing.h"
#include "common/log.h"

namespace velk {

std::string SessionBranch(std::string_view sessionID) {
  std::string compact;
  for (char c : sessionID) {
    if (c != '-') compact += c;
  }
  return "velk/" + compact.substr(0, 12);
}

namespace detail {

namespace {

// A branch's commit is one line of hex; the largest answer of the small queries below.
constexpr size_t maxQueryOutput = 64 << 10;

// Who the session's commits are by, unless the agent says otherwise.
constexpr std::string_view commitName = "velk-agent";
constexpr std::string_view commitEmail = "velk-agent@velk.invalid";

// Hands git the session token for the route and nothing else: the agent sets VELK_TOKEN for its
// own git commands only. The shell is the base's /bin/sh, which every image has.
constexpr std::string_view credentialHelper =
    "!f() { test \"$1\" = get || return 0; echo username=velk; "
    "echo \"password=$VELK_TOKEN\"; }; f";

std::string copyDir(const CheckoutConfig& cfg, const std::string& sessionID) {
  return sessionsDir(cfg) + "/" + sessionID + ".git";
}

std::string seedDir(const CheckoutConfig& cfg, const std::string& sessionID) {
  return sessionsDir(cfg) + "/" + sessionID + ".seed";
}

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) Log("checkout: remove {}: {}", dir, ec.message());
}

std::string firstLine(std::string_view s) {
  return std::string(s.substr(0, s.find('\n')));
}

// The repository's default branch as the checkout knows it: where origin/HEAD points, else the
// branch the checkout has out.
Result<std::string> defaultBranch(const std::string& checkout, std::chrono::milliseconds timeout) {
  auto remote = gitCapture(checkout, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"},
                           timeout, maxQueryOutput);
  constexpr std::string_view remotePrefix = "refs/remotes/origin/";
  if (remote && firstLine(*remote).starts_with(remotePrefix)) {
    return firstLine(*remote).substr(remotePrefix.size());
  }
  auto head = gitCapture(checkout, {"symbolic-ref", "--quiet", "HEAD"}, timeout, maxQueryOutput);
  if (!head) return Fail(head.error());
  constexpr std::string_view headsPrefix = "refs/heads/";
  std::string ref = firstLine(*head);
  if (!ref.starts_with(headsPrefix)) return Failf("the checkout has no branch out");
  return ref.substr(headsPrefix.size());
}

Status writeSeed(const CheckoutConfig& cfg, const SessionCopy& copy, const std::string& seed,
                 const std::string& originURL) {
  const auto t = cfg.gitTimeout;
  if (auto st = gitRun("", {"clone", "--quiet", "--branch", copy.branch, "--", copy.dir, seed},
                       std::nullopt, t);
      !st) {
    return st;
  }
  const std::vector<std::pair<std::string, std::string>> config = {
      {"remote.origin.url", originURL},
      {"credential.helper", std::string(credentialHelper)},
      {"user.name", std::string(commitName)},
      {"user.email", std::string(commitEmail)},
  };
  for (const auto& [key, value] : config) {
    if (auto st = gitRun(seed, {"config", key, value}, std::nullopt, t); !st) return st;
  }
  return {};
}

}  // namespace

bool validBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
      name.back() == '.' || name.ends_with(".lock") || name == "@") {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find("/.") != std::string_view::npos ||
      name.find(".lock/") != std::string_view::npos || name.front() == '.') {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\') {
      return false;
    }
  }
  return true;
}

bool validSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string sessionsDir(const CheckoutConfig& cfg) {
  return checkoutDir(cfg, "sessions");
}

std::optional<SessionCopy> sessionCopyFromConfig(std::string_view config, std::string dir) {
  auto value = [&](std::string_view key) {
    return gitConfigValue(config, "velk", "", key).value_or("");
  };
  SessionCopy c{.sessionID = value("session"),
                .repo = value("repo"),
                .branch = value("branch"),
                .target = value("target"),
                .dir = std::move(dir)};
  if (c.sessionID.empty() || c.repo.empty() || c.branch.empty() || c.target.empty()) {
    return std::nullopt;
  }
  return c;
}

PushRefusal pushRefusal(std::string_view output) {
  auto has = [&](std::string_view s) { return output.find(s) != std::string_view::npos; };
  if (has("stale info") || has("(fetch first)") || has("non-fast-forward")) {
    return PushRefusal::Moved;
  }
  if (has("protected branch")) return PushRefusal::Protected;
  if (has("The requested URL returned error: 403") || has("not allowed to push") ||
      has("HTTP Basic: Access denied") || has("Authentication failed") ||
      has("could not read Username") || has("insufficient_scope")) {
    return PushRefusal::Denied;
  }
  if (has("[remote rejected]") || has("[rejected]")) return PushRefusal::Other;
  return PushRefusal::None;
}

Result<SessionCopy> newSessionCopy(const CheckoutConfig& cfg, const std::string& sessionID,
                                   const std::string& repo, const std::string& checkout,
                                   const std::string& base, const std::string& originURL) {
  if (!validSessionID(sessionID)) return Failf("invalid session id {:?}", sessionID);
  if (!base.empty() && !validBranchName(base)) return Failf("invalid branch name {:?}", base);
  const auto t = cfg.gitTimeout;
  SessionCopy copy{.sessionID = sessionID,
                   .repo = repo,
                   .branch = SessionBranch(sessionID),
                   .target = base,
                   .dir = copyDir(cfg, sessionID)};
  if (copy.target.empty()) {
    auto def = defaultBranch(checkout, t);
    if (!def) return Fail(Error::Prefix(fmt::format("session copy {}", sessionID), def.error()));
    copy.target = std::move(*def);
  }
  if (auto st = makePrivateDir(sessionsDir(cfg)); !st) return Fail(st.error());
  const std::string seed = seedDir(cfg, sessionID);
  struct Undo {
    std::vector<std::string> dirs;
    ~Undo() {
      for (const auto& d : dirs)
        removeTree(d);
    }
  } undo{{copy.dir, seed}};

  auto fail = [&](const Error& e) {
    return Fail(Error::Prefix(fmt::format("session copy {}", sessionID), e));
  };
  // A local clone links the checkout's objects rather than copying them; the branches come
  // from what the checkout last fetched, not its one local branch.
  if (auto st =
          gitRun("", {"clone", "--bare", "--quiet", "--", checkout, copy.dir}, std::nullopt, t);
      !st) {
    return fail(st.error());
  }
  if (auto st = gitRun(copy.dir,
                       {"fetch", "--quiet", "--no-tags", "--update-head-ok", "--", checkout,
                        "+refs/remotes/origin/*:refs/heads/*", "^refs/remotes/origin/HEAD"},
                       std::nullopt, t);
      !st) {
    return fail(st.error());
  }
  auto tip = gitCapture(
      copy.dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + copy.target + "^{commit}"}, t,
      maxQueryOutput);
  if (!tip || firstLine(*tip).empty()) {
    return Failf("branch {} not found in {}", copy.target, repo);
  }
  const std::vector<std::vector<std::string>> steps = {
      {"update-ref", "refs/heads/" + copy.branch, firstLine(*tip), ""},
      {"symbolic-ref", "HEAD", "refs/heads/" + copy.target},
      {"config", "--remove-section", "remote.origin"},
      {"config", "velk.session", sessionID},
      {"config", "velk.repo", repo},
      {"config", "velk.branch", copy.branch},
      {"config", "velk.target", copy.target},
  };
  for (const auto& args : steps) {
    if (auto st = gitRun(copy.dir, args, std::nullopt, t); !st) return fail(st.error());
  }
  if (auto st = writeSeed(cfg, copy, seed, originURL); !st) return fail(st.error());
  undo.dirs.clear();
  return copy;
}

Result<std::optional<SessionCopy>> readSessionCopy(const CheckoutConfig& cfg,
                                                   const std::string& sessionID) {
  if (!validSessionID(sessionID)) return std::optional<SessionCopy>();
  std::string dir = copyDir(cfg, sessionID);
  std::ifstream in(dir + "/config", std::ios::binary);
  if (!in) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::optional<SessionCopy>();
    return Failf("session copy {}: cannot read its configuration", sessionID);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto copy = sessionCopyFromConfig(text.str(), dir);
  if (!copy || copy->sessionID != sessionID) {
    return Failf("session copy {}: its configuration names no session branch", sessionID);
  }
  return copy;
}

Result<std::string> pushSessionBranch(const CheckoutConfig& cfg, const SessionCopy& copy,
                                      const std::string& lease, PushRefusal* refusal) {
  if (refusal) *refusal = PushRefusal::None;
  auto url = cloneURL(cfg, copy.repo);
  if (!url) return Fail(url.error());
  const std::string ref = "refs/heads/" + copy.branch;
  auto tip = gitCapture(copy.dir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"},
                        cfg.gitTimeout, maxQueryOutput);
  if (!tip || firstLine(*tip).empty()) return Failf("the session has no branch {}", copy.branch);
  std::string commit = firstLine(*tip);
  // Pushed as the commit it is now: the agent may push again meanwhile.
  auto st = gitRun(copy.dir,
                   {"push", "--porcelain", "--force-with-lease=" + ref + ":" + lease, "--",
                    url->url, commit + ":" + ref},
                   url->credential, cfg.gitTimeout);
  if (!st) {
    if (refusal) *refusal = pushRefusal(st.error().message());
    return Fail(Error::Prefix(fmt::format("git push {} {}", copy.repo, copy.branch), st.error()));
  }
  return commit;
}

}  // namespace detail

Result<SessionCopy> Checkouts::NewSessionCopy(const std::string& sessionID, const std::string& repo,
                                              const std::string& name, const std::string& base,
                                              const std::string& originURL) {
  return detail::newSessionCopy(cfg_, sessionID, repo, Dir(name), base, originURL);
}

std::string Checkouts::SeedDir(const std::string& sessionID) const {
  return detail::seedDir(cfg_, sessionID);
}

void Checkouts::RemoveSeed(const std::string& sessionID) const {
  if (detail::validSessionID(sessionID)) detail::removeTree(detail::seedDir(cfg_, sessionID));
}

Result<std::optional<SessionCopy>> Checkouts::SessionCopyOf(const std::string& sessionID) const {
  return detail::readSessionCopy(cfg_, sessionID);
}

Status Checkouts::RemoveSessionCopy(const std::string& sessionID) const {
  if (!detail::validSessionID(sessionID)) return {};
  std::error_code ec;
  std::filesystem::remove_all(detail::copyDir(cfg_, sessionID), ec);
  if (ec) return Failf("remove the copy of session {}: {}", sessionID, ec.message());
  RemoveSeed(sessionID);
  return {};
}

Result<std::string> Checkouts::PushSessionBranch(const SessionCopy& copy, const std::string& lease,
                                                 PushRefusal* refusal) const {
  return detail::pushSessionBranch(cfg_, copy, lease, refusal);
}

}  // namespace velk
