/*
 * Checks cloning, pulling, the copies made for sessions, the pushes from them and the naming of
 * checkout directories, largely with real git commands against a server on loopback. GitServer
 * keeps a bare repository and a work tree for each path; commits are made in the work tree and
 * pushed by file path, while the code under test comes in over HTTP and leaves its requests in a
 * log. configFor ties such a server to a temporary directory and a token. SessionCopies starts
 * from a finished checkout. Further tests call the smaller functions directly, with texts and URLs
 * as input.
 */
#include "checkout/checkout_testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "common/encoding.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/types.h"
#include "unit/support/git_fixture.h"
#include "unit/support/support.h"

namespace velk::detail {
namespace {

namespace fs = std::filesystem;

using testing::Git;
using testing::ReadFile;
using testing::TempDir;
using testing::Trimmed;

// The git smart-HTTP server of tests/fakes, on loopback, over a directory of bare repositories.
class GitServer {
 public:
  // Without a user the server is started without the login arguments, and the tests then expect
  // requests that carry no Authorization header.
  struct Options {
    std::optional<std::string> user, password;
  };

  // Returns only once the server has printed its port, so a test can connect straight away. Throws
  // when the process cannot start or ends before that line is complete.
  explicit GitServer(Options o = {}) {
    std::vector<std::string> args = {
        "/usr/bin/python3",       VELK_GIT_HTTP_SERVER, "--root", root_.path(), "--log",
        (log_ / "requests.jsonl")};
    if (o.user) args.insert(args.end(), {"--user", *o.user, "--password", o.password.value_or("")});
    auto p = Process::Start({.Args = args, .OwnProcessGroup = true});
    if (!p) throw std::runtime_error(p.error().message());
    process_ = std::make_unique<Process>(std::move(*p));
    std::string line;
    // Read gives whatever bytes have arrived, not lines, so the number may come in pieces:
    // stopping before the line break could turn 40123 into 401. An empty chunk means the output
    // has ended.
    while (line.find('\n') == std::string::npos) {
      auto chunk = process_->Read();
      if (!chunk || chunk->empty()) throw std::runtime_error("git server ended: " + line);
      line += *chunk;
    }
    port_ = std::stoi(line);
  }

  std::string baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }

  // A bare repository at repo with a branch main (the default) and a branch dev.
  void createRepo(const std::string& repo) {
    // The pushes go to the bare repository by file path, not over HTTP, so setting up a repository
    // adds nothing to the request log that tests count.
    std::string bare = bareDir(repo);
    // The branch is named here so that the result does not hang on git's configured default.
    Git({"init", "-q", "--bare", "--initial-branch=main", bare});
    std::string work = workDir(repo);
    Git({"init", "-q", "--initial-branch=main", work});
    commit(repo, "first");
    Git({"push", "-q", bare, "main"}, work);
    Git({"checkout", "-q", "-b", "dev"}, work);
    commit(repo, "on dev");
    Git({"push", "-q", bare, "dev"}, work);
    // Back to main, because pushCommit commits on whatever is checked out and then pushes main.
    Git({"checkout", "-q", "main"}, work);
  }
  // A new commit on main, pushed; gives its identifier.
  std::string pushCommit(const std::string& repo, const std::string& message) {
    commit(repo, message);
    Git({"push", "-q", bareDir(repo), "main"}, workDir(repo));
    return head(repo);
  }
  // Replaces main's history with an unrelated commit, as a force push after a rewrite does.
  void rewriteHistory(const std::string& repo) {
    // The work tree stays on the branch "rewritten" afterwards, and its local main keeps the old
    // history. The server's main shares no commit with what a checkout made earlier holds, so a
    // fast-forward is impossible.
    std::string work = workDir(repo);
    Git({"checkout", "-q", "--orphan", "rewritten"}, work);
    commit(repo, "rewritten");
    Git({"push", "-q", "--force", bareDir(repo), "rewritten:main"}, work);
  }
  // Reads the work tree's HEAD, not the server's, so the answer depends on the branch that is
  // checked out there.
  std::string head(const std::string& repo) {
    return Trimmed(Git({"rev-parse", "HEAD"}, workDir(repo)));
  }
  // The commit a branch of the server's repository holds, "" when it has no such branch.
  std::string branchTip(const std::string& repo, const std::string& branch) {
    auto out =
        RunCommand({.Args = {"git", "rev-parse", "--verify", "--quiet", "refs/heads/" + branch},
                    .Dir = bareDir(repo)});
    // A missing branch is an ordinary answer here: rev-parse with --verify --quiet then fails
    // without printing an error, and the exit status decides.
    return out && out->Exit.Success() ? Trimmed(out->Text) : "";
  }
  // Someone else's commit on branch, pushed straight to the server.
  std::string pushOther(const std::string& repo, const std::string& branch) {
    std::string work = workDir(repo);
    // -B sets "other" back to main on each call. The new commit therefore does not contain what
    // the session pushed, which is why the push below needs --force.
    Git({"checkout", "-q", "-B", "other", "main"}, work);
    commit(repo, "someone else's");
    Git({"push", "-q", "--force", bareDir(repo), "other:" + branch}, work);
    // Must be read before main is checked out again, since head looks at the work tree's HEAD.
    std::string tip = head(repo);
    Git({"checkout", "-q", "main"}, work);
    return tip;
  }

  // The Authorization header of every request so far ("" when there was none).
  std::vector<std::string> authorizations() const {
    std::vector<std::string> out;
    // The log holds one JSON object to a line, in the order the requests came. A test can thus
    // note the size before a step and look just at the entries from there on.
    std::istringstream in(ReadFile(log_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto v = boost::json::parse(line);
      out.emplace_back(v.at("authorization").as_string());
    }
    return out;
  }

 private:
  // The place under the served root must agree with the URL that is cloned: team/app is
  // team/app.git in both.
  std::string bareDir(const std::string& repo) const { return root_ / (repo + ".git"); }
  // One flat directory for each path: a/b-c becomes .work-a_b-c and a-b/c becomes .work-a-b_c.
  std::string workDir(const std::string& repo) const {
    std::string dir = repo;
    std::replace(dir.begin(), dir.end(), '/', '_');  // not the slug: a/b-c and a-b/c share one
    return root_ / (".work-" + dir);
  }
  void commit(const std::string& repo, const std::string& message) {
    std::string work = workDir(repo);
    // Appending makes each commit change the file, even when a message is repeated; git refuses a
    // commit without changes. The temporary stream is closed at the end of the statement, before
    // git add reads the file.
    std::ofstream(fs::path(work) / "file.txt", std::ios::app) << message << "\n";
    Git({"add", "file.txt"}, work);
    Git({"commit", "-q", "-m", message}, work);
  }

  // Declared before process_ and so destroyed after it: the server is gone before its directories
  // are deleted. The constructor also needs both paths for the arguments.
  TempDir root_, log_;
  std::unique_ptr<Process> process_;  // killed with its group and reaped when the server goes
  int port_ = 0;
};

// Initialised before main, and so registered before the tests run. gtest takes ownership of the
// object, so nothing here deletes it.
const auto* const isolatedGit = ::testing::AddGlobalTestEnvironment(new testing::IsolatedGit);

CheckoutConfig configFor(const std::string& baseURL, const std::string& reposDir,
                         std::optional<std::string> token = std::nullopt) {
  // The token is captured by value, so the config can outlive the arguments of this call. No token
  // means that readToken succeeds with an empty optional, which is not the same as failing.
  return {.baseURL = baseURL,
          .reposDir = reposDir,
          .readToken = [token]() -> Result<std::optional<std::string>> { return token; }};
}

// The whole header value the server should log. For the token "tok" it is "Basic
// b2F1dGgyOnRvaw==".
std::string basicFor(const std::string& token) {
  return "Basic " + base64("oauth2:" + token);
}

// Gives the word "HEAD" when no branch is checked out.
std::string currentBranch(const std::string& dir) {
  return Trimmed(Git({"rev-parse", "--abbrev-ref", "HEAD"}, dir));
}

// Every file under dir whose bytes contain needle.
std::vector<std::string> filesContaining(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> hits;
  // The iterator enters hidden directories too, so .git with its config and logs is searched as
  // well.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && ReadFile(e.path()).find(needle) != std::string::npos) {
      hits.push_back(e.path().string());
    }
  }
  return hits;
}

// ---- clone and pull against a real git server ----

TEST(Checkout, FirstCloneChecksOutTheNamedBranch) {
  GitServer server;
  server.createRepo("team/app");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  struct Case {
    std::string branch, name, want;
  } cases[] = {{"", "team-app", "main"}, {"dev", "team-app-dev", "dev"}};
  // An empty branch leaves the choice to the server, whose default is main. Each case has a
  // directory name of its own, so both are first clones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    auto st = cloneOrUpdate(cfg, "team/app", c.branch, c.name);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(currentBranch(repos / c.name), c.want);
    EXPECT_EQ(Trimmed(Git({"config", "--get", "remote.origin.url"}, repos / c.name)),
              server.baseURL() + "/team/app.git");
  }
}

TEST(Checkout, CloneArgumentsAndTheCredentialsPath) {
  // A git first in PATH that records its arguments and hands over to the real one: the
  // arguments are exactly these, and the token is in none of them.
  GitServer server({.user = "oauth2", .password = "glpat-secret-1"});
  server.createRepo("team/app");
  TempDir repos, bin;
  // The script appends to this file, one argument to a line. A second git started through this
  // PATH would add lines, so the comparison at the end also shows that there was just one.
  std::string argsLog = bin / "args";
  // The real git is called by its full path; looked up in PATH, the script would find itself
  // again.
  std::ofstream(bin / "git") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>"
                             << argsLog << "\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The daemon reads PATH once: the test hands it over as start-up would.
  const ProcessEnvironment before = InheritedEnvironment();
  ProcessEnvironment first = before;
  first.path = bin.path() + ":" + before.path.value_or("/usr/bin:/bin");
  SetInheritedEnvironment(first);
  // "sub" does not exist yet, so the directory for the repositories has to be made along the way.
  auto cfg = configFor(server.baseURL(), repos / "sub", "glpat-secret-1");
  auto st = cloneOrUpdate(cfg, "team/app", "dev", "team-app");
  // Put back before the first ASSERT, which returns from the test on failure and would leave later
  // tests with the recording git.
  SetInheritedEnvironment(before);
  ASSERT_TRUE(st) << st.error().message();

  std::string dir = (repos / "sub") + "/team-app";
  // The "--" ends the options, so neither the URL nor the directory can be read as one.
  EXPECT_EQ(ReadFile(argsLog),
            fmt::format("clone\n--branch\ndev\n--\n{}/team/app.git\n{}\n", server.baseURL(), dir));
}

TEST(Checkout, LaterUpdateIsAFastForwardPullWhateverTheBranch) {
  GitServer server;
  server.createRepo("team/app");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  ASSERT_TRUE(cloneOrUpdate(cfg, "team/app", "", "team-app"));
  std::string newer = server.pushCommit("team/app", "second");

  // The checkout exists by now, so this call pulls. The branch "dev" counts only for a first
  // clone: the checkout stays on main and gets main's new commit.
  auto st = cloneOrUpdate(cfg, "team/app", "dev", "team-app");
  ASSERT_TRUE(st) << st.error().message();
  std::string dir = repos / "team-app";
  EXPECT_EQ(currentBranch(dir), "main");
  EXPECT_EQ(Trimmed(Git({"rev-parse", "HEAD"}, dir)), newer);
}

TEST(Checkout, TokenTravelsInTheHeaderOnlyForThatCommand) {
  const std::string token = "glpat-Zq9x7Secret";
  GitServer server({.user = "oauth2", .password = token});
  server.createRepo("team/app");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path(), token);

  auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ASSERT_TRUE(st) << st.error().message();
  auto seen = server.authorizations();
  ASSERT_FALSE(seen.empty());
  // The very first request must carry the header too: git does not start without it and wait for a
  // 401.
  for (const auto& a : seen)
    EXPECT_EQ(a, basicFor(token));

  std::string dir = repos / "team-app";
  EXPECT_EQ(Trimmed(Git({"config", "--get", "remote.origin.url"}, dir)),
            server.baseURL() + "/team/app.git");
  // Searched for both as the plain token and in the base64 form of the header, since either would
  // give it away.
  EXPECT_EQ(filesContaining(dir, token), std::vector<std::string>{});
  EXPECT_EQ(filesContaining(dir, base64("oauth2:" + token)), std::vector<std::string>{});
  // The checkout alone cannot reach the server: nothing of the credential stayed behind.
  auto bare = RunCommand({.Args = {"git", "fetch", "-q"},
                          .Dir = dir,
                          .Env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}}});
  // The command itself must have run; that git then failed is the point of the next check.
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Exit.Success()) << bare->Text;

  // A later pull authenticates again.
  std::string newer = server.pushCommit("team/app", "second");
  // Counted after the refused fetch above, so what is added from here on comes from the pull.
  size_t before = server.authorizations().size();
  st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Trimmed(Git({"rev-parse", "HEAD"}, dir)), newer);
  seen = server.authorizations();
  ASSERT_GT(seen.size(), before + 1);  // the fetch's 401 plus the pull's requests
  EXPECT_EQ(seen.back(), basicFor(token));
}

TEST(Checkout, WrongTokenFailsAtOnceAndNeverShowsIt) {
  const std::string wrong = "glpat-Wr0ngWr0ng";
  GitServer server({.user = "oauth2", .password = "glpat-right"});
  server.createRepo("team/app");
  TempDir repos, bin;
  // Any helper git asked for a password would leave a mark.
  std::string mark = bin / "asked";
  // Leaves its mark when it is run, whatever git then does with the answer.
  std::ofstream(bin / "askpass") << "#!/bin/sh\ntouch " << mark << "\necho guessed\n";
  fs::permissions(bin / "askpass", fs::perms::owner_all);
  ::setenv("SSH_ASKPASS", (bin / "askpass").c_str(), 1);
  auto cfg = configFor(server.baseURL(), repos.path(), wrong);
  auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ::unsetenv("SSH_ASKPASS");

  ASSERT_FALSE(st);
  // git repeats URLs and server messages in its output, and that output becomes part of this
  // error, so the token is looked for here in both of its forms.
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("git clone team/app: exit status 128: ")) << msg;
  EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
  EXPECT_EQ(msg.find(base64("oauth2:" + wrong)), std::string::npos) << msg;
  // git turns to SSH_ASKPASS only when GIT_ASKPASS is not set at all. gitEnv sets it to an empty
  // value, so no helper is asked.
  EXPECT_FALSE(fs::exists(mark));
  auto seen = server.authorizations();
  ASSERT_FALSE(seen.empty());
  // The token was sent and refused; this is not a failure from before the first request.
  EXPECT_EQ(seen.front(), basicFor(wrong));
}

TEST(Checkout, NoCredentialWithoutAUsableToken) {
  GitServer server;
  server.createRepo("team/app");
  // Four ways to end up without a credential. A token that cannot be read does not stop the work:
  // the clone goes ahead without one. With user info in the base URL a usable token is there but
  // is left out.
  struct Case {
    std::string what;
    std::function<Result<std::optional<std::string>>()> readToken;
    bool userinfo = false;
  } cases[] = {
      {"no stored token", [] { return Result<std::optional<std::string>>(std::nullopt); }},
      {"empty token", [] { return Result<std::optional<std::string>>(std::string()); }},
      {"unreadable token",
       []() -> Result<std::optional<std::string>> { return Failf("database is locked"); }},
      {"user info in the base URL",
       [] { return Result<std::optional<std::string>>(std::string("glpat-unused")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir repos;
    std::string base = server.baseURL();
    if (c.userinfo) base = fmt::format("http://someone@127.0.0.1:{}", server.port());
    CheckoutConfig cfg{.baseURL = base, .reposDir = repos.path(), .readToken = c.readToken};

    // First the decision alone, then a real clone with the same config to see what goes over the
    // wire.
    auto url = cloneURL(cfg, "team/app");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->url, base + "/team/app.git");
    EXPECT_FALSE(url->credential);

    // The server is shared by the cases, so the entries below this index belong to earlier ones.
    size_t before = server.authorizations().size();
    auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
    ASSERT_TRUE(st) << st.error().message();
    auto seen = server.authorizations();
    ASSERT_GT(seen.size(), before);
    for (size_t i = before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i], "");
    // The user info the operator put into the base URL stays in the recorded address.
    EXPECT_EQ(Trimmed(Git({"config", "--get", "remote.origin.url"}, repos / "team-app")),
              base + "/team/app.git");
  }
}

TEST(Checkout, LongGitOutputKeepsItsLast500Bytes) {
  GitServer server;
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  // Nothing at this path: git names the long directory and the long URL in its messages.
  std::string repo = "team/" + std::string(200, 'x');
  std::string name = Slug(repo);
  auto st = cloneOrUpdate(cfg, repo, "", name);
  ASSERT_FALSE(st);

  // The same command once more, by hand, for the text git prints.
  auto byHand = RunCommand(
      {.Args = {"git", "clone", "--", server.baseURL() + "/" + repo + ".git", (repos / name)},
       .Env = gitEnv(std::nullopt)});
  ASSERT_TRUE(byHand);
  std::string out = Trimmed(byHand->Text);
  // Guards the test itself: with a shorter text nothing would be cut and the comparison below
  // would prove nothing.
  ASSERT_GT(out.size(), 500u) << out;
  // The output is trimmed first and then cut from the front: of 620 bytes the first 120 would go.
  // The end is kept because git puts its fatal message there.
  EXPECT_EQ(st.error().message(),
            "git clone " + repo + ": exit status 128: " + out.substr(out.size() - 500));
}

TEST(Checkout, PullThatCannotFastForwardFails) {
  GitServer server;
  server.createRepo("team/app");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  ASSERT_TRUE(cloneOrUpdate(cfg, "team/app", "", "team-app"));
  // The server's main now has no commit in common with the checkout made above.
  server.rewriteHistory("team/app");
  for (int i = 0; i < 2; ++i) {  // and every later job, until someone repairs it
    auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with("git pull team/app: exit status 128: ")) << msg;
    // The second round must fail in the same way, so a failed pull neither resets the checkout nor
    // replaces it with a new clone.
    EXPECT_NE(msg.find("fast-forward"), std::string::npos) << msg;
  }
}

TEST(Checkout, DirectoryWithoutGitMakesTheCloneFail) {
  GitServer server;
  server.createRepo("team/app");
  TempDir repos;
  fs::create_directories(repos / "team-app");
  // The file matters: git clones into an empty directory without complaint. A directory without
  // .git is not taken for a checkout, so a clone is tried, and git's refusal is passed on with the
  // leftover untouched.
  std::ofstream(repos / "team-app/leftover") << "x";
  auto cfg = configFor(server.baseURL(), repos.path());
  auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("git clone team/app: exit status 128: ")) << msg;
  EXPECT_NE(msg.find("already exists and is not an empty directory"), std::string::npos) << msg;
}

// Checkouts hold private code: the repositories directory is the daemon user's alone (the
// Engine reads bind sources as root), its parents as usual.
TEST(Checkout, RepositoriesDirectoryIsPrivate) {
  GitServer server;
  server.createRepo("team/app");
  TempDir top;
  // With no umask the modes seen below are exactly those the code asks for. The umask belongs to
  // the whole process, so it is put back before the first ASSERT.
  mode_t old = ::umask(0);
  auto cfg = configFor(server.baseURL(), top / "a/b/repos");
  auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  auto mode = [&](const std::string& d) {
    struct stat s;
    EXPECT_EQ(::stat((top / d).c_str(), &s), 0) << d;
    // Drops the file type from st_mode and keeps the permission bits with setuid, setgid and
    // sticky.
    return s.st_mode & 07777;
  };
  EXPECT_EQ(mode("a"), 0755u);
  EXPECT_EQ(mode("a/b"), 0755u);
  EXPECT_EQ(mode("a/b/repos"), 0700u);

  // One an older daemon left open is closed on the next job, clone or pull.
  for (const char* repos : {"a/b/repos", "open"}) {
    SCOPED_TRACE(repos);
    fs::create_directories(top / repos);
    // chmod sets the mode exactly, while the mode of a directory from create_directories depends
    // on the umask.
    ASSERT_EQ(::chmod((top / repos).c_str(), 0755), 0);
    auto again =
        cloneOrUpdate(configFor(server.baseURL(), top / repos), "team/app", "", "team-app");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(mode(repos), 0700u);
  }

  // A regular file in the way, first as a parent of the repositories directory and then in its
  // very place. Both errors name the file itself, not the longer path that was asked for.
  std::ofstream(top / "file") << "x";
  auto blocked =
      cloneOrUpdate(configFor(server.baseURL(), top / "file/repos"), "team/app", "", "team-app");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (top / "file") + ": Not a directory");
  auto notDir =
      cloneOrUpdate(configFor(server.baseURL(), top / "file"), "team/app", "", "team-app");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "mkdir " + (top / "file") + ": Not a directory");
}

// ---- sessions' own copies ----

constexpr std::string_view sid = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b";
// The address that the seed must record as its origin: the session's id, then the path of the
// repository.
constexpr std::string_view origin =
    "http://velk:8686/git/3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b/team/app.git";

// A commit on the session's branch in its seed, pushed into its copy, as the agent's push
// through the route would; gives the commit.
std::string agentCommit(const SessionCopy& copy, const std::string& seed, const std::string& text) {
  std::ofstream(fs::path(seed) / "agent.txt", std::ios::app) << text << "\n";
  Git({"add", "agent.txt"}, seed);
  Git({"commit", "-q", "-m", text}, seed);
  // Pushes by path into the session's copy instead of to the seed's origin, so no route has to be
  // running. Naming the full ref works whatever the seed's local branch is called.
  Git({"push", "-q", copy.dir, "HEAD:refs/heads/" + copy.branch}, seed);
  return Trimmed(Git({"rev-parse", "HEAD"}, seed));
}

// A checkout of team/app from a server that takes token, and the checkouts over it.
class SessionCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    server.createRepo("team/app");
    // A fatal failure here keeps gtest from running the test body, so the tests may count on the
    // checkout being there.
    ASSERT_TRUE(cloneOrUpdate(cfg, "team/app", "", "team-app"));
  }
  // The order of the members matters: they are initialised from top to bottom, server needs token,
  // cfg needs server, repos and token, and checkouts needs cfg.
  const std::string token = "glpat-CopySecret";
  GitServer server{{.user = "oauth2", .password = token}};
  TempDir repos;
  CheckoutConfig cfg = configFor(server.baseURL(), repos.path(), token);
  Checkouts checkouts{cfg};
};

TEST_F(SessionCopies, CopyAndSeedOfTheSessionsBranch) {
  // An empty base means the repository's default branch as target. Both rounds use the same
  // session id, so the removals at the end of a round clear the way for the next.
  struct Case {
    std::string base, target;
  } cases[] = {{"", "main"}, {"dev", "dev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto copy = checkouts.NewSessionCopy(std::string(sid), "team/app", "team-app", c.base,
                                         std::string(origin));
    ASSERT_TRUE(copy) << copy.error().message();
    // The name is made from the session id without its dashes, cut to 12 characters:
    // 3f2a9c1e-77d4-... gives 3f2a9c1e77d4.
    EXPECT_EQ(copy->branch, "velk/3f2a9c1e77d4");
    EXPECT_EQ(copy->target, c.target);
    EXPECT_EQ(copy->dir, repos / "sessions/3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b.git");
    // Every branch of the repository, the session's at its start's tip, HEAD its target.
    EXPECT_EQ(Git({"for-each-ref", "--format=%(refname)", "refs/heads"}, copy->dir),
              "refs/heads/dev\nrefs/heads/main\nrefs/heads/velk/3f2a9c1e77d4\n");
    EXPECT_EQ(Trimmed(Git({"rev-parse", "velk/3f2a9c1e77d4"}, copy->dir)),
              Trimmed(Git({"rev-parse", c.target}, copy->dir)));
    EXPECT_EQ(Trimmed(Git({"symbolic-ref", "HEAD"}, copy->dir)), "refs/heads/" + c.target);
    // Looked up by the id alone, the copy must come back with the same branch, target and
    // directory as when it was made.
    EXPECT_EQ(checkouts.SessionCopyOf(std::string(sid)).value(), copy.value());

    // The seed: the session's branch out, origin the route, a helper that reads VELK_TOKEN.
    std::string seed = checkouts.SeedDir(std::string(sid));
    EXPECT_EQ(Trimmed(Git({"rev-parse", "--abbrev-ref", "HEAD"}, seed)), "velk/3f2a9c1e77d4");
    EXPECT_EQ(Trimmed(Git({"config", "remote.origin.url"}, seed)), origin);
    // The config holds the name of the variable and not its value, so the token is read when git
    // asks for it and is never written into the seed.
    EXPECT_NE(Git({"config", "credential.helper"}, seed).find("$VELK_TOKEN"), std::string::npos);
    EXPECT_EQ(Git({"status", "--porcelain"}, seed), "");
    // No trace of the GitLab token in either.
    EXPECT_EQ(filesContaining(repos / "sessions", token), std::vector<std::string>{});
    EXPECT_EQ(filesContaining(repos / "sessions", base64("oauth2:" + token)),
              std::vector<std::string>{});

    // Seed and copy are removed by separate calls, each checked through its own directory.
    checkouts.RemoveSeed(std::string(sid));
    EXPECT_FALSE(fs::exists(seed));
    ASSERT_TRUE(checkouts.RemoveSessionCopy(std::string(sid)));
    EXPECT_FALSE(fs::exists(copy->dir));
    // A copy that is not there is a successful, empty answer and not an error.
    EXPECT_EQ(checkouts.SessionCopyOf(std::string(sid)).value(), std::nullopt);
  }
}

TEST_F(SessionCopies, RefusedStartsLeaveNothing) {
  // "nope" is a proper name without a branch behind it. The other three branch names mean
  // something else to git: "-x" looks like an option, "a..b" is a range and "main:x" is a refspec.
  // The id "../escape" would lead out of the sessions directory.
  struct Case {
    std::string id, base, error;
  } cases[] = {
      {std::string(sid), "nope", "branch nope not found in team/app"},
      {std::string(sid), "-x", "invalid branch name \"-x\""},
      {std::string(sid), "a..b", "invalid branch name \"a..b\""},
      {std::string(sid), "main:x", "invalid branch name \"main:x\""},
      {"../escape", "", "invalid session id \"../escape\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto copy = checkouts.NewSessionCopy(c.id, "team/app", "team-app", c.base, std::string(origin));
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), c.error);
    // The sessions directory may be missing or empty; either way nothing of the refused start is
    // left in it.
    EXPECT_FALSE(fs::exists(repos / "sessions") && !fs::is_empty(repos / "sessions"));
  }
  // A lookup gives the empty answer for a malformed id as well, unlike a start, which reports an
  // error.
  for (std::string id : {"../escape", "no-copy", ""}) {
    EXPECT_EQ(checkouts.SessionCopyOf(id).value(), std::nullopt) << id;
  }
}

TEST_F(SessionCopies, PushesOnlyOverWhatItPushedBefore) {
  auto copy =
      checkouts.NewSessionCopy(std::string(sid), "team/app", "team-app", "", std::string(origin));
  ASSERT_TRUE(copy) << copy.error().message();
  std::string seed = checkouts.SeedDir(std::string(sid));

  // The first push makes the branch; a later one moves it on from what the first pushed.
  std::string first = agentCommit(*copy, seed, "one");
  // The second argument is the commit the branch is expected to hold on the server. Empty means
  // that the branch must not exist yet.
  auto pushed = checkouts.PushSessionBranch(*copy, "");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, first);
  EXPECT_EQ(server.branchTip("team/app", copy->branch), first);
  std::string second = agentCommit(*copy, seed, "two");
  // The server's branch still holds what the first push put there, so the expectation is met and
  // the branch moves on to the second commit.
  pushed = checkouts.PushSessionBranch(*copy, first);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(server.branchTip("team/app", copy->branch), second);

  // Commits that are not ours on GitLab's branch are never forced over, also when ours would
  // have to be forced anyway; nor is a branch of the same name that we did not make.
  std::string other = server.pushOther("team/app", copy->branch);
  agentCommit(*copy, seed, "three");
  // With second the branch is expected where the session left it, but someone else has moved it.
  // With the empty string it is expected not to exist, but it does. Both count as Moved.
  for (const std::string& lease : {second, std::string()}) {
    SCOPED_TRACE(lease);
    PushRefusal why = PushRefusal::None;
    auto refused = checkouts.PushSessionBranch(*copy, lease, &why);
    ASSERT_FALSE(refused);
    EXPECT_EQ(why, PushRefusal::Moved) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("git push team/app velk/3f2a9c1e77d4: "))
        << refused.error().message();
    // The refused push must leave the other person's commit at the tip.
    EXPECT_EQ(server.branchTip("team/app", copy->branch), other);
  }

  // A token the server refuses.
  Checkouts wrong(configFor(server.baseURL(), repos.path(), "glpat-wrong"));
  PushRefusal why = PushRefusal::None;
  // other is what the branch really holds, so the expectation about the branch is met and the
  // refused token is what remains as the reason.
  auto denied = wrong.PushSessionBranch(*copy, other, &why);
  ASSERT_FALSE(denied);
  EXPECT_EQ(why, PushRefusal::Denied) << denied.error().message();
  EXPECT_EQ(denied.error().message().find("glpat-wrong"), std::string::npos);
}

TEST(SessionCopyParts, WhyGitLabRefusedAPush) {
  // The wording decides, not just the fact of a refusal. "protected branches" makes a declined
  // hook Protected, while a declined hook without it is Other. "push code to this project" with a
  // 403 is Denied. A host that cannot be resolved is None, because no server refused anything.
  struct Case {
    std::string output;
    PushRefusal want;
  } cases[] = {
      {"! [rejected] velk/x -> velk/x (stale info)", PushRefusal::Moved},
      {"! [rejected] velk/x -> velk/x (fetch first)", PushRefusal::Moved},
      {"remote: GitLab: You are not allowed to push code to protected branches on this "
       "project.\n! [remote rejected] velk/x -> velk/x (pre-receive hook declined)",
       PushRefusal::Protected},
      {"remote: You are not allowed to push code to this project.\nfatal: unable to access "
       "'https://gitlab/x.git/': The requested URL returned error: 403",
       PushRefusal::Denied},
      {"remote: HTTP Basic: Access denied\nfatal: Authentication failed for 'x'",
       PushRefusal::Denied},
      {"fatal: could not read Username for 'https://gitlab': terminal prompts disabled",
       PushRefusal::Denied},
      {"! [remote rejected] velk/x -> velk/x (hook declined)", PushRefusal::Other},
      {"fatal: unable to access 'x': Could not resolve host: gitlab", PushRefusal::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pushRefusal(c.output), c.want) << c.output;
  }
}

// A server that accepts connections and never answers: the kernel completes the handshake for
// the listen queue, nobody reads.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0, left by the zeroed address, lets the kernel pick a free port. getsockname writes the
    // chosen one back into a, so it has to come after bind.
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent server");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string baseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Checkout, HungServerEndsTheCommandAtItsTimeLimit) {
  SilentServer server;
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  cfg.gitTimeout = std::chrono::milliseconds(1500);
  auto started = std::chrono::steady_clock::now();
  auto st = cloneOrUpdate(cfg, "team/app", "", "team-app");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "git clone team/app: timed out after 1500ms (VELK_GIT_TIMEOUT)"))
      << st.error().message();
  // The lower bound shows that the limit ended the command; a connection refused at once would
  // come back much sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, cfg.gitTimeout);
  // Killed, git could not clean up; a partial checkout would be taken for one by the next job.
  EXPECT_FALSE(fs::exists(repos / "team-app"));

  // The pull of an existing checkout too; and the kill reached git's helper, which held the
  // output open: the call came back.
  ASSERT_TRUE(gitRun(repos.path(), {"init", "-q", "team-pull"}, std::nullopt));
  // A clone from this server can never finish, so the checkout is put together by hand. An
  // initialised repository with an origin is enough for the next call to pull instead of clone.
  ASSERT_TRUE(gitRun(repos / "team-pull",
                     {"remote", "add", "origin", server.baseURL() + "/team/app.git"},
                     std::nullopt));
  auto pull = cloneOrUpdate(cfg, "team/app", "", "team-pull");
  ASSERT_FALSE(pull);
  EXPECT_TRUE(pull.error().message().starts_with(
      "git pull team/app: timed out after 1500ms (VELK_GIT_TIMEOUT)"))
      << pull.error().message();
}

TEST(Checkout, RefusesNamesThatLeaveTheRepositoriesDirectory) {
  TempDir repos;
  // The names are refused before any connection is needed, so no server stands behind this
  // address.
  auto cfg = configFor("http://127.0.0.1:1", repos.path());
  // The empty name and "." mean the repositories directory itself, ".." its parent and "a/b" a
  // place further down. The last one has a NUL in the middle, where a C function would see just
  // "a"; its length is given because the constructor would stop there too.
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\0b", 3)}) {
    auto st = cloneOrUpdate(cfg, "team/app", "", name);
    EXPECT_FALSE(st) << name;
  }
  // A refusal comes before anything is written.
  EXPECT_TRUE(fs::is_empty(repos.path()));
}

// ---- the parts ----

TEST(CheckoutParts, CloneURLIsCanonicalAndScopesTheCredential) {
  // The scope is the base URL with a slash at its end, and the credential is given only when the
  // finished URL lies below it. The slash matters for ../gl-other/x: ".../gl" is a prefix of
  // ".../gl-other", but ".../gl/" is not. Scheme and host come out in lower case and %7E as ~, so
  // that the scope and the URL are spelled alike.
  struct Case {
    std::string base, repo, url, scope;  // scope empty: no credential
  } cases[] = {
      {"https://gitlab.example.com", "team/app", "https://gitlab.example.com/team/app.git",
       "https://gitlab.example.com/"},
      {"HTTPS://GitLab.Example.COM/gl", "team/sub/app",
       "https://gitlab.example.com/gl/team/sub/app.git", "https://gitlab.example.com/gl/"},
      {"https://gitlab.example.com:8443/%7Egl", "a/b",
       "https://gitlab.example.com:8443/~gl/a/b.git", "https://gitlab.example.com:8443/~gl/"},
      // Dot segments climb out from under the base: the token stays home.
      {"https://gitlab.example.com/gl", "../../evil/x", "https://gitlab.example.com/../evil/x.git",
       ""},
      {"https://gitlab.example.com/gl", "../gl-other/x",
       "https://gitlab.example.com/gl-other/x.git", ""},
      {"https://gitlab.example.com/gl", "team/./app", "https://gitlab.example.com/gl/team/app.git",
       "https://gitlab.example.com/gl/"},
      // The operator's own credentials stay in the URL, and ours are not added.
      {"https://bot:pw@gitlab.example.com", "team/app",
       "https://bot:pw@gitlab.example.com/team/app.git", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.repo);
    auto url = cloneURL(configFor(c.base, "/r", "tok"), c.repo);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->url, c.url);
    if (c.scope.empty()) {
      EXPECT_FALSE(url->credential);
    } else {
      ASSERT_TRUE(url->credential);
      EXPECT_EQ(url->credential->scope, c.scope);
      EXPECT_EQ(url->credential->token, "tok");
    }
  }
  // A base that does not parse gives an error that names the repository.
  auto bad = cloneURL(configFor("gitlab.example.com:bad path", "/r", "tok"), "team/app");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse clone URL of team/app: "))
      << bad.error().message();
}

TEST(CheckoutParts, GitEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Without a credential just the two settings that keep git from asking anyone for a password.
  EXPECT_EQ(gitEnv(std::nullopt), (Env{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}}));
  // git reads extra configuration from these numbered variables, so the header is in neither the
  // arguments nor a file. The URL in the key limits it to requests below the scope. The value is
  // the base64 form of "oauth2:tok".
  EXPECT_EQ(gitEnv(Credential{.scope = "https://gl.example.com/", .token = "tok"}),
            (Env{{"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", ""},
                 {"GIT_CONFIG_COUNT", "1"},
                 {"GIT_CONFIG_KEY_0", "http.https://gl.example.com/.extraHeader"},
                 {"GIT_CONFIG_VALUE_0", "Authorization: Basic b2F1dGgyOnRvaw=="}}));
}

TEST(CheckoutParts, FailureTextIsTrimmedCutAndScrubbed) {
  Error run("exit status 128");
  Credential cred{.scope = "https://gl/", .token = "glpat-SECRET"};
  std::string b64 = base64("oauth2:glpat-SECRET");
  // The steps go in the order trim, scrub, cut. In the last case 12 + 495 = 507 bytes become 505
  // once the token is replaced by "[redacted]", and the cut to 500 drops "[reda". Cut first, the
  // text would begin with "ECRET", a piece of the token that no longer matches.
  struct Case {
    std::string what, output, want;
    bool withCredential = false;
  } cases[] = {
      {"empty", "", "exit status 128"},
      {"blank", " \n\t\r\n", "exit status 128"},
      {"trimmed", "\n  fatal: nope\n\n", "exit status 128: fatal: nope"},
      {"exactly 500", std::string(500, 'a'), "exit status 128: " + std::string(500, 'a')},
      {"501", "b" + std::string(500, 'a') + "\n", "exit status 128: " + std::string(500, 'a')},
      {"token", "auth glpat-SECRET and " + b64 + " failed",
       "exit status 128: auth [redacted] and [redacted] failed", true},
      // A token where the cut falls would otherwise leave a piece of it.
      {"token at the cut", "glpat-SECRET" + std::string(495, 'z'),
       "exit status 128: cted]" + std::string(495, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = gitFailure(run, c.output, c.withCredential ? std::optional(cred) : std::nullopt);
    EXPECT_EQ(e.message(), c.want);
    // The text is added around the original error, which callers can still recognise.
    EXPECT_TRUE(e.Is(run));
  }
}

TEST(CheckoutParts, GitRunErrors) {
  TempDir dir;
  auto st = gitRun(dir.path(), {"rev-parse", "--git-dir"}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("exit status 128: fatal: not a git repository"))
      << st.error().message();
  // The same question as before, now answered: the difference is the repository made here.
  EXPECT_TRUE(gitRun(dir.path(), {"init", "-q"}, std::nullopt));
  EXPECT_TRUE(gitRun(dir.path(), {"rev-parse", "--git-dir"}, std::nullopt));
  auto missing = gitRun(dir / "nope", {"status"}, std::nullopt);
  ASSERT_FALSE(missing);
  // A directory that is missing is reported as a failed chdir, without an exit status, since git
  // never ran in it.
  EXPECT_EQ(missing.error().message(), "chdir " + (dir / "nope") + ": No such file or directory");
}

TEST(CheckoutParts, ReadsGitConfiguration) {
  // No value in want means that the key is not set or the file is broken; the empty string means
  // that the key stands there without a value. Section and key names ignore case, but the quoted
  // "origin" must match exactly.
  struct Case {
    std::string what, text;
    std::optional<std::string> want;
  } cases[] = {
      {"as git writes it",
       "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://gl/a/b-c.git\n"
       "\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
       "https://gl/a/b-c.git"},
      {"other remote only", "[remote \"upstream\"]\n\turl = https://gl/x.git\n", std::nullopt},
      {"subsection is exact", "[remote \"Origin\"]\n\turl = https://gl/x.git\n", std::nullopt},
      {"names ignore case", "[Remote \"origin\"]\n\tURL = https://gl/x.git\n", "https://gl/x.git"},
      {"last one wins", "[remote \"origin\"]\nurl = one\nurl = two\n", "two"},
      {"comments and quotes",
       "# c\n; c\n[remote \"origin\"] ; c\n  url = \"https://gl/a b.git\" # c\n",
       "https://gl/a b.git"},
      {"inner blanks, outer dropped", "[remote \"origin\"]\nurl =  a \t b  \n", "a   b"},
      {"escapes and continued lines", "[remote \"origin\"]\nurl = a\\\\b\\\"c\\\nd\r\n",
       "a\\b\"cd"},
      {"old spelling", "[remote.origin]\nurl = https://gl/y.git\n", "https://gl/y.git"},
      {"same line as the header", "[remote \"origin\"] url = z\n", "z"},
      {"quoted subsection escapes", "[remote \"or\\igin\"]\nurl = w\n", "w"},
      {"key alone", "[remote \"origin\"]\nurl\n", ""},
      {"broken file", "[remote \"origin\"\nurl = x\n", std::nullopt},
      {"unterminated quote", "[remote \"origin\"]\nurl = \"x\n", std::nullopt},
      {"no final line break", "[remote \"origin\"]\nurl = end", "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the case with inner blanks the space, tab and space between a and b become three spaces.
    // In the one with continued lines the backslash at the end of the line joins "c" and "d", and
    // the carriage return is dropped.
    EXPECT_EQ(gitConfigValue(c.text, "remote", "origin", "url"), c.want);
  }
}

// ---- names of colliding slugs ----

TEST(RepoNamer, PathsThatDoNotCollideKeepThePlainSlug) {
  TempDir repos;
  RepoNamer namer(configFor("https://gl.example.com", repos.path()));
  for (std::string repo : {"team/app", "team/sub/app", "a.b/c_d", "x/y-z"}) {
    auto n = namer.Name(repo);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, Slug(repo));
  }
}

TEST(RepoNamer, SecondPathWithASlugGetsItsOwnName) {
  TempDir repos;
  RepoNamer namer(configFor("https://gl.example.com", repos.path()));
  // Both a/b-c and a-b/c have the slug a-b-c. The order of the calls decides: the first to ask
  // gets the plain one.
  EXPECT_EQ(namer.Name("a/b-c").value(), "a-b-c");
  std::string other = namer.Name("a-b/c").value();
  EXPECT_TRUE(other.starts_with("a-b-c-")) << other;
  // The plain slug, a dash and 8 characters: 6 + 8 = 14 in all.
  EXPECT_EQ(other.size(), std::string("a-b-c-").size() + 8);
  // The other name comes from the path alone, so it can be worked out again without any record of
  // it.
  EXPECT_EQ(other, RepoNamer::alternateName("a-b/c"));
  EXPECT_NE(RepoNamer::alternateName("a-b/c"), RepoNamer::alternateName("a/b/c"));
  // Stable, and a third one gets a name of its own.
  EXPECT_EQ(namer.Name("a/b-c").value(), "a-b-c");
  EXPECT_EQ(namer.Name("a-b/c").value(), other);
  std::string third = namer.Name("a/b/c").value();
  EXPECT_NE(third, other);
  EXPECT_NE(third, "a-b-c");

  // Whoever comes first in a namer of its own keeps the plain slug.
  RepoNamer reversed(configFor("https://gl.example.com", repos.path()));
  // No checkout was made in repos, so this namer sees nothing of what the first one gave out.
  EXPECT_EQ(reversed.Name("a-b/c").value(), "a-b-c");
  EXPECT_EQ(reversed.Name("a/b-c").value(), RepoNamer::alternateName("a/b-c"));
}

TEST(RepoNamer, ExistingCheckoutsKeepTheirNamesAcrossRestarts) {
  GitServer server;
  server.createRepo("a/b-c");
  server.createRepo("a-b/c");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  std::string first, second;
  {
    // The block ends this namer's life. What a later one can know comes from the checkouts on
    // disk.
    RepoNamer namer(cfg);
    first = namer.Name("a/b-c").value();
    second = namer.Name("a-b/c").value();
    ASSERT_TRUE(cloneOrUpdate(cfg, "a/b-c", "", first));
    ASSERT_TRUE(cloneOrUpdate(cfg, "a-b/c", "", second));
  }
  EXPECT_EQ(first, "a-b-c");
  EXPECT_NE(second, first);

  // A new process, the later repository asking first: each finds its own checkout.
  for (bool laterFirst : {true, false}) {
    SCOPED_TRACE(laterFirst);
    RepoNamer namer(cfg);
    if (laterFirst) {
      // The plain slug's directory holds a checkout of a/b-c, so asking first does not win it.
      EXPECT_EQ(namer.Name("a-b/c").value(), second);
    }
    EXPECT_EQ(namer.Name("a/b-c").value(), first);
    EXPECT_EQ(namer.Name("a-b/c").value(), second);
  }
  // Only the checkout at the alternate name left: the plain one is still not given to it.
  {
    RepoNamer namer(cfg);
    fs::remove_all(repos / first);
    // The plain name's directory is gone, but a-b/c has its own checkout under the alternate name
    // and must go on using that.
    EXPECT_EQ(namer.Name("a-b/c").value(), second);
    EXPECT_EQ(namer.Name("a/b-c").value(), first);
  }
  // The server moved: the recorded path still tells the repositories apart.
  ASSERT_TRUE(cloneOrUpdate(cfg, "a/b-c", "", first));
  // Another host and another path prefix: comparing whole URLs with the recorded ones would match
  // neither checkout, and both would be taken for foreign.
  RepoNamer moved(configFor("https://gitlab.elsewhere.example/gl", repos.path()));
  EXPECT_EQ(moved.Name("a-b/c").value(), second);
  EXPECT_EQ(moved.Name("a/b-c").value(), first);
  EXPECT_EQ(moved.Name("team/app").value(), "team-app");
}

TEST(RepoNamer, CheckoutOfAnotherRepositoryIsNeverShared) {
  GitServer server;
  server.createRepo("a-b/c");
  TempDir repos;
  auto cfg = configFor(server.baseURL(), repos.path());
  // a-b/c was cloned under the plain slug by an earlier process.
  ASSERT_TRUE(cloneOrUpdate(cfg, "a-b/c", "", "a-b-c"));
  RepoNamer namer(cfg);
  // Asks first and still gets the alternate name: a checkout on disk counts for more than the
  // order of asking.
  EXPECT_EQ(namer.Name("a/b-c").value(), RepoNamer::alternateName("a/b-c"));
  EXPECT_EQ(namer.Name("a-b/c").value(), "a-b-c");
}

TEST(RepoNamer, BothNamesTakenIsAnError) {
  TempDir repos;
  RepoNamer namer(configFor("https://gl.example.com", repos.path()));
  std::string alt = RepoNamer::alternateName("a-b/c");  // "a-b-c-xxxxxxxx"
  // A path chosen so that its plain slug is the very name a-b/c would fall back to: a/b-c-xxxxxxxx
  // becomes a-b-c-xxxxxxxx.
  std::string squatter = "a/b-c-" + alt.substr(alt.size() - 8);
  ASSERT_EQ(Slug(squatter), alt);
  // This call and the next take the plain and the alternate name. Nothing is left for a-b/c, and
  // it must get an error instead of a share in someone's directory.
  EXPECT_EQ(namer.Name("a/b-c").value(), "a-b-c");
  EXPECT_EQ(namer.Name(squatter).value(), alt);
  auto n = namer.Name("a-b/c");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("belong to other repositories"), std::string::npos);
}

TEST(RepoNamer, ConcurrentCallersAgree) {
  TempDir repos;
  RepoNamer namer(configFor("https://gl.example.com", repos.path()));
  const std::vector<std::string> paths = {"a/b-c", "a-b/c", "a/b/c"};
  // Sized before the threads start, and each thread appends to its own entry, so the results need
  // no lock.
  std::vector<std::vector<std::string>> got(8);
  {
    // A jthread joins when it is destroyed, so at the end of this block the results are complete
    // and may be read.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (size_t i = 0; i < paths.size(); ++i) {
            // Each thread begins with a different path: thread 0 with a/b-c, thread 1 with a-b/c,
            // thread 2 with a/b/c. That makes them compete for the plain slug on their first
            // calls.
            const auto& p = paths[(i + t) % paths.size()];
            got[t].push_back(p + "=" + namer.Name(p).value());
          }
        }
      });
    }
  }
  // The 8 * 20 * 3 = 480 answers must shrink to three different "path=name" texts; a fourth would
  // mean that some path got two names.
  std::set<std::string> pairs, names;
  for (const auto& g : got)
    pairs.insert(g.begin(), g.end());
  ASSERT_EQ(pairs.size(), paths.size());  // each path always got the same name
  for (const auto& p : pairs)
    names.insert(p.substr(p.find('=') + 1));
  EXPECT_EQ(names.size(), paths.size());  // and no two paths shared one
  // Which path wins the plain slug depends on timing, but one of them must have it.
  EXPECT_TRUE(names.contains("a-b-c"));
}

}  // namespace
}  // namespace velk::detail
