// Sessions' own copies of their repository: made from the checkout at a spawn, read by the git
// route, pushed on to GitLab for a merge request.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "checkout/checkout_testing.h"
#include "common/log.h"
#include "common/text.h"

namespace velk {

// Dashes are dropped before the cut, so the 12 characters kept are all taken from the id proper:
// "0a1b2c3d-4e5f-6789" gives "velk/0a1b2c3d4e5f". A shorter id is used whole, since substr clamps
// its length.
std::string SessionBranch(std::string_view sessionID) {
  std::string compact;
  for (char c : sessionID) {
    if (c != '-') compact += c;
  }
  return "velk/" + compact.substr(0, 12);
}

// The empty test has to come first, because front() and back() on an empty view are undefined. A
// leading '-' is refused since git would read such a name as an option.
bool ValidBranchName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
      name.back() == '.' || name.ends_with(".lock") || name == "@") {
    return false;
  }
  // ".." and "@{" are revision syntax to git. The "/." and ".lock/" searches carry the tests on
  // the ends of the name over to each path component, so "a/.b" and "a.lock/b" fail as ".b" and
  // "b.lock" do.
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find("/.") != std::string_view::npos ||
      name.find(".lock/") != std::string_view::npos || name.front() == '.') {
    return false;
  }
  // The bytes are compared unsigned: as signed chars, the bytes of a UTF-8 name from 0x80 up would
  // be negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\') {
      return false;
    }
  }
  return true;
}

namespace detail {

namespace {

// A branch's commit is one line of hex; the largest answer of the small queries below.
constexpr size_t maxQueryOutput = 64 << 10;

// Who the session's commits are by, unless the agent says otherwise.
constexpr std::string_view commitName = "velk-agent";
// The top-level domain .invalid is reserved, so this address can never belong to a real mailbox.
constexpr std::string_view commitEmail = "velk-agent@velk.invalid";

// Hands git the session token for the route and nothing else: the agent sets VELK_TOKEN for its
// own git commands only. The shell is the base's /bin/sh, which every image has.
constexpr std::string_view credentialHelper =
    "!f() { test \"$1\" = get || return 0; echo username=velk; "
    "echo \"password=$VELK_TOKEN\"; }; f";

// The id goes into the path as it is, so callers run validSessionID first; a '/' in it would lead
// out of the sessions directory.
std::string copyDir(const CheckoutConfig& cfg, const std::string& sessionID) {
  return sessionsDir(cfg) + "/" + sessionID + ".git";
}

std::string seedDir(const CheckoutConfig& cfg, const std::string& sessionID) {
  return sessionsDir(cfg) + "/" + sessionID + ".seed";
}

// A failure is logged rather than thrown or returned, which lets destructors call this. A
// directory that does not exist counts as removed.
void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) Log("checkout: remove {}: {}", dir, ec.message());
}

// Strips the line break git puts after an answer. Without one, find gives npos and the whole text
// is kept; empty text stays empty.
std::string firstLine(std::string_view s) {
  return std::string(s.substr(0, s.find('\n')));
}

// The repository's default branch as the checkout knows it: where origin/HEAD points, else the
// branch the checkout has out.
Result<std::string> defaultBranch(const std::string& checkout, std::chrono::milliseconds timeout) {
  // A failure here is no error, it only leads on to HEAD below. Just the prefix is cut, so slashes
  // in the name survive: "refs/remotes/origin/release/2" gives "release/2".
  auto remote = gitCapture(checkout, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"},
                           timeout, maxQueryOutput);
  constexpr std::string_view remotePrefix = "refs/remotes/origin/";
  if (remote && firstLine(*remote).starts_with(remotePrefix)) {
    return firstLine(*remote).substr(remotePrefix.size());
  }
  // With a detached HEAD there is no symbolic ref to read, and the caller gets an error instead of
  // a guessed branch.
  auto head = gitCapture(checkout, {"symbolic-ref", "--quiet", "HEAD"}, timeout, maxQueryOutput);
  if (!head) return Fail(head.error());
  constexpr std::string_view headsPrefix = "refs/heads/";
  std::string ref = firstLine(*head);
  if (!ref.starts_with(headsPrefix)) return Failf("the checkout has no branch out");
  return ref.substr(headsPrefix.size());
}

// Makes the session's working tree by cloning its bare copy, then points the clone at the real
// origin. The session branch must already exist in the copy, or clone's --branch fails.
Status writeSeed(const CheckoutConfig& cfg, const SessionCopy& copy, const std::string& seed,
                 const std::string& originURL) {
  const auto t = cfg.gitTimeout;
  if (auto st = gitRun("", {"clone", "--quiet", "--branch", copy.branch, "--", copy.dir, seed},
                       std::nullopt, t);
      !st) {
    return st;
  }
  // The clone recorded copy.dir as its origin, so that URL is replaced. The helper's leading '!'
  // makes git run it as a shell snippet; it reads the token from the environment when asked, so no
  // token is stored in the configuration.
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

// Ids become directory names and configuration values. Without dots and slashes an id is a single
// path component and can never be "..".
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

// Reads back the velk.* keys that newSessionCopy writes. A missing key and an empty one are
// treated alike, and one of them is enough for nullopt, so a copy whose set-up stopped between
// these keys is not taken for a whole one.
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

// The order decides when a text holds several phrases. "[remote rejected] ... (protected branch
// hook declined)" also matches the general test near the end, but gives Protected because the
// specific causes are tried first. None means no known phrase was found, not that the push
// succeeded.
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

// Builds the bare copy, then the session branch and its configuration, and last the seed cloned
// from it. Either both directories remain or, after a failure, neither does.
Result<SessionCopy> newSessionCopy(const CheckoutConfig& cfg, const std::string& sessionID,
                                   const std::string& repo, const std::string& checkout,
                                   const std::string& base, const std::string& originURL) {
  if (!validSessionID(sessionID)) return Failf("invalid session id {:?}", sessionID);
  if (!base.empty() && !ValidBranchName(base)) return Failf("invalid branch name {:?}", base);
  const auto t = cfg.gitTimeout;
  SessionCopy copy{.sessionID = sessionID,
                   .repo = repo,
                   .branch = SessionBranch(sessionID),
                   .target = base,
                   .dir = copyDir(cfg, sessionID)};
  // An empty base means the repository's default branch, which is then stored as the target like a
  // named one.
  if (copy.target.empty()) {
    auto def = defaultBranch(checkout, t);
    if (!def) return Fail(Error::Prefix(fmt::format("session copy {}", sessionID), def.error()));
    copy.target = std::move(*def);
  }
  if (auto st = makePrivateDir(sessionsDir(cfg)); !st) return Fail(st.error());
  const std::string seed = seedDir(cfg, sessionID);
  // Removes both directories on every return from here on, until the list is cleared at the end.
  // This covers a clone that stopped halfway as well as a later step that failed.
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
  // Turns origin's remote-tracking branches into the copy's own: refs/remotes/origin/main becomes
  // refs/heads/main. The '+' lets a stale local branch be overwritten even when that is no
  // fast-forward, and the '^' pattern keeps origin/HEAD from becoming a branch called HEAD.
  if (auto st = gitRun(copy.dir,
                       {"fetch", "--quiet", "--no-tags", "--update-head-ok", "--", checkout,
                        "+refs/remotes/origin/*:refs/heads/*", "^refs/remotes/origin/HEAD"},
                       std::nullopt, t);
      !st) {
    return fail(st.error());
  }
  // The full ref name keeps a tag or a commit id spelled like the target from being picked, and
  // "^{commit}" makes sure the answer is a commit.
  auto tip = gitCapture(
      copy.dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + copy.target + "^{commit}"}, t,
      maxQueryOutput);
  if (!tip || firstLine(*tip).empty()) {
    return Failf("branch {} not found in {}", copy.target, repo);
  }
  // The session branch starts at the target's tip, while HEAD names the target, so a plain clone
  // of the copy gets the target. The clone's remote.origin holds the checkout's local path and is
  // removed. The velk.* keys come last and are what readSessionCopy recognises the copy by.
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
  // Needs the session branch created by the steps above.
  if (auto st = writeSeed(cfg, copy, seed, originURL); !st) return fail(st.error());
  // From here both directories are kept; the destructor finds nothing to remove.
  undo.dirs.clear();
  return copy;
}

// Keeps "no copy" apart from "broken copy": an invalid id or an absent directory gives an empty
// optional, a directory without a usable configuration gives an error.
Result<std::optional<SessionCopy>> readSessionCopy(const CheckoutConfig& cfg,
                                                   const std::string& sessionID) {
  if (!validSessionID(sessionID)) return std::optional<SessionCopy>();
  std::string dir = copyDir(cfg, sessionID);
  std::ifstream in(dir + "/config", std::ios::binary);
  if (!in) {
    // The failed open alone does not tell whether the copy or just its configuration is missing;
    // the directory itself decides.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::optional<SessionCopy>();
    return Failf("session copy {}: cannot read its configuration", sessionID);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto copy = sessionCopyFromConfig(text.str(), dir);
  // The configuration must name the very session whose directory it lies in, so a copy under
  // another session's name is refused.
  if (!copy || copy->sessionID != sessionID) {
    return Failf("session copy {}: its configuration names no session branch", sessionID);
  }
  return copy;
}

// The lease is the commit the remote branch is expected to hold. If it holds another, git refuses
// the push as "stale info", which pushRefusal reports as Moved.
Result<std::string> pushSessionBranch(const CheckoutConfig& cfg, const SessionCopy& copy,
                                      const std::string& lease, PushRefusal* refusal) {
  // Set before anything can fail, so an error from the URL or the branch lookup leaves None and
  // not a value from an earlier call.
  if (refusal) *refusal = PushRefusal::None;
  auto url = cloneURL(cfg, copy.repo);
  if (!url) return Fail(url.error());
  // The destination is spelled out in full because the source is a bare commit id, from which git
  // cannot tell whether to create a branch or a tag.
  const std::string ref = "refs/heads/" + copy.branch;
  auto tip = branchTip(cfg, copy);
  if (!tip) return Fail(tip.error());
  std::string commit = *tip;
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

// A failed query and an empty answer both mean that the branch does not exist or leads to no
// commit.
Result<std::string> branchTip(const CheckoutConfig& cfg, const SessionCopy& copy) {
  auto tip = gitCapture(
      copy.dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + copy.branch + "^{commit}"},
      cfg.gitTimeout, maxQueryOutput);
  if (!tip || firstLine(*tip).empty()) return Failf("the session has no branch {}", copy.branch);
  return firstLine(*tip);
}

namespace {

// The most "git diff --name-status" may print: far more files than a diff shows.
constexpr size_t maxNameStatusOutput = 8 << 20;

// Gets only the first letter of git's code, so the similarity score in "R087" plays no part. A
// copy counts as added, since it makes a new file; 'T' is a change of type, such as a file turned
// into a symlink.
std::string_view statusName(char c) {
  switch (c) {
    case 'A':
    case 'C':
      return "added";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'T':
      return "changed";
    default:
      return "modified";
  }
}

// Which blobs the texts of the files are, and how large: "<oid> blob <size>" per line of
// `git cat-file --batch-check`, nullopt for what is missing or is no blob.
struct BlobInfo {
  std::string oid;
  size_t size = 0;
};
// Position is what ties an answer to its question, so an unusable line still takes a slot. In
// "ab12 blob 40" the spaces are at 4 and 9 with "blob" between them; "x:f missing" has a single
// space, so a equals b and the slot is nullopt.
std::vector<std::optional<BlobInfo>> parseBatchCheck(std::string_view out, size_t n) {
  std::vector<std::optional<BlobInfo>> infos;
  ForEachPart(out, '\n', [&](std::string_view line) {
    if (infos.size() >= n) return;
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string_view::npos || a == b || line.substr(a + 1, b - a - 1) != "blob") {
      infos.emplace_back();
      return;
    }
    infos.push_back(
        BlobInfo{.oid = std::string(line.substr(0, a)),
                 .size = static_cast<size_t>(std::stoull(std::string(line.substr(b + 1))))});
  });
  // Pads a short answer with nullopt, so the caller may index all n slots.
  infos.resize(n);
  return infos;
}

// The test git itself uses: a NUL among the first 8000 bytes. One further on is not noticed.
bool looksBinary(std::string_view text) {
  return text.substr(0, 8000).find('\0') != std::string_view::npos;
}

}  // namespace

// Compares the tip with the merge base rather than with the target's tip, so what the target
// gained since the fork does not show up. Names come first, then sizes, then texts, each from a
// single git call however many files there are.
Result<BranchDiff> branchDiff(const CheckoutConfig& cfg, const SessionCopy& copy,
                              const std::string& target) {
  const auto t = cfg.gitTimeout;
  BranchDiff d;
  auto head = branchTip(cfg, copy);
  if (!head) return Fail(head.error());
  // Later queries use this commit id, not the branch name, so a push arriving meanwhile cannot mix
  // two states in one diff.
  d.head = *head;
  if (!ValidBranchName(target)) return Failf("invalid branch name {:?}", target);
  auto base =
      gitCapture(copy.dir, {"merge-base", "refs/heads/" + target, d.head}, t, maxQueryOutput);
  // Asks again only to name the cause: a missing target gets its own message, anything else keeps
  // merge-base's error.
  if (!base) {
    auto exists = gitCapture(copy.dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + target},
                             t, maxQueryOutput);
    if (!exists || firstLine(*exists).empty()) {
      return Failf("branch {} not found in {}", target, copy.repo);
    }
    return Fail(base.error());
  }
  d.base = firstLine(*base);
  auto count =
      gitCapture(copy.dir, {"rev-list", "--count", d.base + ".." + d.head}, t, maxQueryOutput);
  if (!count) return Fail(count.error());
  // The leading "0" turns an empty answer into 0 where stoll would throw. "12" becomes "012",
  // still twelve, as stoll reads base 10 by default.
  d.commits = std::stoll("0" + firstLine(*count));
  auto names =
      gitCapture(copy.dir, {"diff", "--name-status", "-z", "-M", "--no-color", d.base, d.head}, t,
                 maxNameStatusOutput);
  if (!names) return Fail(names.error());

  std::vector<std::string_view> parts;
  // The parts are views into the captured output, which must stay unchanged while they are in use.
  ForEachPart(*names, '\0', [&](std::string_view p) { parts.push_back(p); });
  // An entry takes two parts, "M" and "a.txt", or three for a rename or copy, "R087", "old.txt"
  // and "new.txt"; i moves on by as many. An empty part, as after the last NUL, ends the loop.
  for (size_t i = 0; i < parts.size() && !parts[i].empty();) {
    char code = parts[i][0];
    bool two = code == 'R' || code == 'C';
    // Stops at an entry whose last path is missing, before anything is read past the end.
    if (i + (two ? 2 : 1) >= parts.size()) break;
    // Tested before a file is added, so exactly maxDiffFiles files do not count as cut; it takes
    // one more.
    if (d.files.size() == maxDiffFiles) {
      d.filesCut = true;
      break;
    }
    ChangedFile f{.path = std::string(parts[i + (two ? 2 : 1)]),
                  .status = std::string(statusName(code))};
    if (code == 'R') f.oldPath = std::string(parts[i + 1]);
    // A copy shows as the file it made; what it was copied from stays as it was.
    d.files.push_back(std::move(f));
    i += two ? 3 : 2;
  }

  // The sizes of both sides, then the texts of those that fit.
  std::string query;
  // Two lines per file, base side first, put file k's answers at 2k and 2k+1. An added file has no
  // blob on the base side, a deleted one none on the head side.
  for (const auto& f : d.files) {
    const std::string& before = f.oldPath.empty() ? f.path : f.oldPath;
    // A name with a line break cannot travel in the batch's lines; its sides read as missing.
    query += d.base + ":" + (before.find('\n') == std::string::npos ? before : "") + "\n";
    // With the name left out, "<commit>:" stands for the root tree, which is no blob and so
    // becomes nullopt.
    query += d.head + ":" + (f.path.find('\n') == std::string::npos ? f.path : "") + "\n";
  }
  if (d.files.empty()) return d;
  auto checked = gitCapture(copy.dir, {"cat-file", "--batch-check"}, t, maxNameStatusOutput, query);
  if (!checked) return Fail(checked.error());
  auto infos = parseBatchCheck(*checked, 2 * d.files.size());
  std::string wanted;
  // Shared by all files in order, but one that does not fit does not stop the rest. With 100 bytes
  // left and needs of 60, 50 and 30, the first is taken, the second cut and the third taken,
  // leaving 10.
  size_t budget = maxDiffBytes;
  std::vector<bool> fetch(infos.size(), false);
  for (size_t k = 0; k < d.files.size(); ++k) {
    ChangedFile& f = d.files[k];
    const auto& b = infos[2 * k];
    const auto& a = infos[2 * k + 1];
    size_t need = (b ? b->size : 0) + (a ? a->size : 0);
    // Comparing need with the budget before subtracting keeps the unsigned budget from wrapping
    // round.
    if ((b && b->size > maxDiffFileBytes) || (a && a->size > maxDiffFileBytes) || need > budget) {
      f.cut = true;
      continue;
    }
    budget -= need;
    for (size_t side : {2 * k, 2 * k + 1}) {
      if (infos[side]) {
        fetch[side] = true;
        wanted += infos[side]->oid + "\n";
      }
    }
  }
  std::string blobs;
  if (!wanted.empty()) {
    // The extra 4 MiB leave room for the header line and line break that git adds to each blob.
    auto got = gitCapture(copy.dir, {"cat-file", "--batch"}, t, maxDiffBytes + (4 << 20), wanted);
    if (!got) return Fail(got.error());
    blobs = std::move(*got);
  }
  // Each blob: "<oid> blob <size>\n", its bytes, "\n", in the order asked.
  size_t at = 0;
  // Takes the size from the earlier check and steps over the header. In "ab12 blob 3\nfoo\n" the
  // line break is at 11, the text starts at 12, and at becomes 16, the start of the next header.
  auto next = [&](size_t size) -> std::string {
    size_t nl = blobs.find('\n', at);
    if (nl == std::string::npos) return {};
    std::string text = blobs.substr(nl + 1, size);
    at = nl + 1 + size + 1;
    return text;
  };
  // Must visit files and sides in the order in which wanted was filled, as next has only its
  // position to go by. Cut files were never asked for and are skipped.
  for (size_t k = 0; k < d.files.size(); ++k) {
    ChangedFile& f = d.files[k];
    if (f.cut) continue;
    if (fetch[2 * k]) f.before = next(infos[2 * k]->size);
    if (fetch[2 * k + 1]) f.after = next(infos[2 * k + 1]->size);
    // One binary side is enough to drop both texts.
    if (looksBinary(f.before) || looksBinary(f.after)) {
      f.binary = true;
      f.before.clear();
      f.after.clear();
    }
  }
  return d;
}

}  // namespace detail

Result<std::string> Checkouts::BranchTip(const SessionCopy& copy) const {
  return detail::branchTip(cfg_, copy);
}

Result<BranchDiff> Checkouts::Diff(const SessionCopy& copy, const std::string& target) const {
  return detail::branchDiff(cfg_, copy, target);
}

Result<SessionCopy> Checkouts::NewSessionCopy(const std::string& sessionID, const std::string& repo,
                                              const std::string& name, const std::string& base,
                                              const std::string& originURL) {
  return detail::newSessionCopy(cfg_, sessionID, repo, Dir(name), base, originURL);
}

std::string Checkouts::SeedDir(const std::string& sessionID) const {
  return detail::seedDir(cfg_, sessionID);
}

// An invalid id is ignored, so it never becomes part of a path that is removed recursively.
void Checkouts::RemoveSeed(const std::string& sessionID) const {
  if (detail::validSessionID(sessionID)) detail::removeTree(detail::seedDir(cfg_, sessionID));
}

Result<std::optional<SessionCopy>> Checkouts::SessionCopyOf(const std::string& sessionID) const {
  return detail::readSessionCopy(cfg_, sessionID);
}

// An invalid id is a success, since no copy can exist under it; so is a directory already gone. If
// the copy cannot be removed the seed is left too, while a failure on the seed itself is only
// logged.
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
