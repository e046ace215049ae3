// The git route with real git on both sides: a session's copy made from a checkout, served by
// git http-backend behind the daemon's HTTP server on loopback, fetched from and pushed to by
// the git tool.
#include "git/git_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio.hpp>

#include "checkout/checkout_testing.h"
#include "common/encoding.h"
#include "common/env.h"
#include "common/token.h"
#include "unit/support/git_fixture.h"
#include "unit/support/support.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::Git;
using testing::TempDir;
using testing::Trimmed;

// This runs while globals are initialised, so the environment is registered before any test
// starts. GoogleTest owns the object from here on and deletes it itself; nothing in this program
// may free it.
const auto* const isolatedGit = ::testing::AddGlobalTestEnvironment(new testing::IsolatedGit);

constexpr std::string_view daemonSecret = "daemon-secret-for-git";
constexpr std::string_view sid = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b";
// A well-formed id that no copy is made for. A token made for it with the same daemon secret is
// genuine but belongs to a different session than the one in the URL.
constexpr std::string_view otherSid = "0b1c2d3e-0000-4000-8000-000000000000";
// The one branch the session may push. Its last part is the first two groups of sid without the
// hyphen: 3f2a9c1e-77d4 gives 3f2a9c1e77d4. Change sid and this has to change with it.
constexpr std::string_view branch = "velk/3f2a9c1e77d4";

// The outcome of one git run. When git could not be run at all, ok is false too and text holds the
// error's message instead of git's output.
struct Ran {
  bool ok = false;
  std::string text;
};

// git, which may fail, with extra variables.
Ran runGit(const std::vector<std::string>& args, const std::string& dir = "",
           std::vector<std::pair<std::string, std::string>> env = {}) {
  Command cmd{.Args = {"git"}, .Dir = dir, .Env = std::move(env)};
  // With prompts off, git fails with "could not read Username" when it has no credentials to
  // offer, instead of waiting at a terminal. Two of the refusal cases look for exactly that text.
  cmd.Env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  auto out = RunCommand(cmd);
  if (!out) return {false, out.error().message()};
  return {out->Exit.Success(), out->Text};
}

// git configuration, in the environment, that sends token as git sends a helper's password.
std::vector<std::pair<std::string, std::string>> withToken(std::string_view token) {
  // GIT_CONFIG_COUNT tells git how many KEY_n and VALUE_n pairs to read, so it must be raised
  // along with any pair added. As an extra header the token goes out with the first request,
  // without a 401 and a credential helper in between.
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "http.extraHeader"},
          {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64("velk:" + std::string(token))}};
}

// Runs a real HTTP server over one session's copy. The server's handler looks up route_ afresh for
// each request, so a test can swap in a route with other limits by makeRoute while the server
// keeps its port. Do that only between requests, as the swap destroys the old route.
class GitRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDaemonToken(std::string(daemonSecret));
    // The repository: main and feature, a tag, then its checkout as the daemon keeps it.
    std::string work = dir_ / "work";
    Git({"init", "-q", "--initial-branch=main", work});
    std::ofstream(work + "/README.md") << "hello\n";
    Git({"add", "README.md"}, work);
    Git({"commit", "-q", "-m", "first"}, work);
    Git({"tag", "v1"}, work);
    Git({"checkout", "-q", "-b", "feature"}, work);
    std::ofstream(work + "/feature.txt") << "feature\n";
    Git({"add", "feature.txt"}, work);
    Git({"commit", "-q", "-m", "feature"}, work);
    Git({"checkout", "-q", "main"}, work);
    // The bare clone stands for the upstream project. The checkout cloned from it has main as its
    // only local branch and knows feature just as origin/feature, yet the session's copy is
    // expected to offer both as branches.
    Git({"clone", "-q", "--bare", work, dir_ / "upstream.git"});
    Git({"clone", "-q", dir_ / "upstream.git", dir_ / "repos/team-app"});

    server_ = std::make_unique<http::Server>(
        io_, [this](http::ResponseWriter& w, http::Request& r) { return route_->Serve(w, r); });
    // Port 0 lets the system choose a free port. The number is known only after Listen, so the
    // URL, and the session copy that is given the URL, have to be made after it.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    url_ = fmt::format("http://127.0.0.1:{}/git/{}/team/app.git", server_->Port(), sid);
    cfg_ = CheckoutConfig{.baseURL = "http://gitlab.invalid", .reposDir = dir_ / "repos"};
    auto copy = detail::newSessionCopy(cfg_, std::string(sid), "team/app", dir_ / "repos/team-app",
                                       "", url_);
    ASSERT_TRUE(copy) << copy.error().message();
    copy_ = *copy;
    // A ref no session should see.
    Git({"update-ref", "refs/keep/secret", "main"}, copy_.dir);
    // The route has to exist before the threads below start to run handlers, as the handler uses
    // route_ without testing it for null.
    makeRoute(static_cast<uint64_t>(defaultGitMaxPush), std::chrono::seconds(120));
    // Serve comes before the threads because io_context::run returns at once when it finds no
    // work.
    server_->Serve();
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The shutdown is asked for while the threads still run io_, so open connections can be
    // finished. Only then is io_ stopped, which makes run return and lets the threads be joined
    // before the members they use are destroyed.
    ASSERT_TRUE(server_->Shutdown(std::chrono::seconds(30)));
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  void makeRoute(uint64_t maxPush, std::chrono::milliseconds timeout) {
    // The configuration is copied into the first callback, while the second one uses the fixture
    // itself and so must not outlive it.
    route_ = std::make_unique<GitRoute>(GitRouteConfig{
        .findCopy = [cfg =
                         cfg_](const std::string& id) { return detail::readSessionCopy(cfg, id); },
        .maxPushBytes = maxPush,
        .timeout = timeout,
        .onPush =
            [this](const SessionCopy& c) {
              EXPECT_EQ(c, copy_);
              // Counted on a server thread while the test reads it on its own, hence the atomic.
              ++pushes_;
            }});
  }

  // The session's working repository, beside the copy it pushes to: the file name is the session's
  // id followed by ".seed".
  std::string seed() const {
    return detail::checkoutDir(cfg_, "sessions") + "/" + std::string(sid) + ".seed";
  }
  // Reads the ref straight from the session's copy on disk, not through the route, so it also sees
  // what the route hides. A ref that does not exist gives "", which is how the tests check that
  // something was not created.
  std::string tip(const std::string& ref) {
    auto r = runGit({"rev-parse", "--verify", "--quiet", ref}, copy_.dir);
    return r.ok ? Trimmed(r.text) : "";
  }
  // A commit in the seed, as the agent makes one.
  void commitInSeed(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before git add reads it.
    std::ofstream(seed() + "/" + name, std::ios::binary) << content;
    Git({"add", name}, seed());
    Git({"commit", "-q", "-m", "change " + name}, seed());
  }
  // A POST with the session token, on a connection of its own; the whole reply.
  std::string post(const std::string& path, const std::string& body, const std::string& type) {
    // A separate io_context, used only for blocking calls, keeps this client apart from the
    // server's threads.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->Port()});
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: {}\r\n"
        "Authorization: Basic {}\r\nContent-Length: {}\r\n\r\n",
        path, type, base64("velk:" + SessionToken(daemonSecret, sid)), body.size());
    asio::write(s, asio::buffer(req + body));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    // The request asks for the connection to be closed, so the end of the reply is the end of the
    // stream. At that point, or on an error, read_some gives 0 through ec and the loop ends.
    while (size_t n = s.read_some(asio::buffer(buf), ec))
      got.append(buf, n);
    return got;
  }
  std::vector<std::pair<std::string, std::string>> sessionToken() {
    return withToken(SessionToken(daemonSecret, sid));
  }

  TempDir dir_;
  CheckoutConfig cfg_;
  SessionCopy copy_;
  std::string url_;
  // Declared before the server that uses it, so that it is destroyed after it.
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<GitRoute> route_;
  std::vector<std::thread> threads_;
  std::atomic<int> pushes_{0};
};

TEST(GitRouteParts, WhatARequestAsksFor) {
  // A project two groups deep. The accepted rows must give "team/sub/app": every group is kept and
  // the ".git" is taken off.
  const std::string base = "/git/" + std::string(sid) + "/team/sub/app.git/";
  struct Case {
    std::string method, path, query;
    // Rows that are to be refused stop here. Their last two fields are then empty and false, and
    // the loop goes on to the next row before it would read them.
    bool ok;
    std::string service;
    bool advertisement;
  } cases[] = {
      {"GET", base + "info/refs", "service=git-upload-pack", true, "git-upload-pack", true},
      {"GET", base + "info/refs", "service=git-receive-pack", true, "git-receive-pack", true},
      {"POST", base + "git-upload-pack", "", true, "git-upload-pack", false},
      {"POST", base + "git-receive-pack", "", true, "git-receive-pack", false},
      // The dumb protocol, files of the repository, other methods and services.
      {"GET", base + "info/refs", "", false},
      {"GET", base + "HEAD", "", false},
      {"GET", base + "objects/info/packs", "", false},
      {"GET", base + "git-upload-pack", "", false},
      {"POST", base + "info/refs", "service=git-upload-pack", false},
      {"PUT", base + "git-receive-pack", "", false},
      {"POST", base + "git-upload-archive", "", false},
      // Paths that name no session's repository.
      {"POST", "/git/" + std::string(sid) + "/app.git/git-upload-pack", "", false},
      {"POST", "/git/a%2Fb/team/app.git/git-upload-pack", "", false},
      {"POST", "/git/" + std::string(sid) + "/team/../app.git/git-upload-pack", "", false},
      {"POST", "/git//team/app.git/git-upload-pack", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    auto req = detail::ParseGitRequest(c.method, c.path, c.query);
    // Must be an assertion that ends the test, since the lines below dereference the request.
    ASSERT_EQ(req.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(req->sessionID, sid);
    EXPECT_EQ(req->repo, "team/sub/app");
    EXPECT_EQ(req->service, c.service);
    EXPECT_EQ(req->advertisement, c.advertisement);
  }
}

TEST(GitRouteParts, TokensAndURLs) {
  EXPECT_EQ(detail::PresentedToken("Basic " + base64("velk:v1.abc.def")), "v1.abc.def");
  // The scheme is matched without regard to case, and the user name before the colon does not
  // matter, even when empty: only what follows the colon is the token.
  EXPECT_EQ(detail::PresentedToken("basic " + base64(":tok")), "tok");
  // A bearer token is taken as it is, less the space at its end.
  EXPECT_EQ(detail::PresentedToken("Bearer v1.abc.def "), "v1.abc.def");
  // No credentials, a scheme alone, text that is not base64, decoded text with no colon, and an
  // unknown scheme all count as no token.
  for (std::string bad : std::vector<std::string>{"", "Basic", "Basic !!!",
                                                  "Basic " + base64("no-colon"), "Digest x"}) {
    EXPECT_EQ(detail::PresentedToken(bad), std::nullopt) << bad;
  }
  // The clone URL comes from the address the agent connects to: ws becomes http and wss https, the
  // final /agent/ws gives way to the git path, a prefix before it and the port stay, and the query
  // and any user and password are dropped.
  struct Case {
    std::string agent, want;
  } urls[] = {
      {"ws://velk:8686/agent/ws", "http://velk:8686/git/S/team/app.git"},
      {"wss://velk.example/prefix/agent/ws", "https://velk.example/prefix/git/S/team/app.git"},
      {"ws://127.0.0.1:9000/agent/ws?token=x", "http://127.0.0.1:9000/git/S/team/app.git"},
      {"ws://u:p@velk/agent/ws", "http://velk/git/S/team/app.git"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(GitRoute::CloneURL(c.agent, "S", "team/app"), c.want) << c.agent;
  }
  // Only the two websocket schemes are accepted; an http address gives no URL, not one passed
  // through.
  EXPECT_EQ(GitRoute::CloneURL("http://velk/agent/ws", "S", "team/app"), std::nullopt);
}

TEST_F(GitRouteTest, FetchesTheRepositorysBranchesAndTags) {
  auto listed = runGit({"ls-remote", url_}, "", sessionToken());
  ASSERT_TRUE(listed.ok) << listed.text;
  std::string refs;
  std::istringstream in(listed.text);
  for (std::string line; std::getline(in, line);)
    refs += line.substr(line.find('\t') + 1) + " ";
  // The names only, since each line of ls-remote is an object id, a tab and the ref. The tag is a
  // lightweight one, so there is no second "v1^{}" entry. The comparison is exact:
  // refs/keep/secret would make it fail.
  EXPECT_EQ(refs,
            "HEAD refs/heads/feature refs/heads/main refs/heads/velk/3f2a9c1e77d4 "
            "refs/tags/v1 ");
  auto cloned = runGit({"clone", "-q", url_, dir_ / "clone"}, "", sessionToken());
  ASSERT_TRUE(cloned.ok) << cloned.text;
  EXPECT_EQ(testing::ReadFile(dir_ / "clone/README.md"), "hello\n");
}

TEST_F(GitRouteTest, PushesTheSessionsBranchWithTheSeedsOwnHelper) {
  // As the agent pushes: git asks, is answered 401, and the seed's helper hands over VELK_TOKEN.
  std::vector<std::pair<std::string, std::string>> agent = {
      {"VELK_TOKEN", SessionToken(daemonSecret, sid)}};
  commitInSeed("agent.txt", "from the agent\n");
  // Pushing HEAD uses the name of the branch checked out in the seed, so this also shows that the
  // seed stands on the session's branch.
  auto pushed = runGit({"push", "-q", "origin", "HEAD"}, seed(), agent);
  ASSERT_TRUE(pushed.ok) << pushed.text;
  EXPECT_EQ(tip("refs/heads/" + std::string(branch)), Trimmed(Git({"rev-parse", "HEAD"}, seed())));
  // The callback runs on a server thread and may come after git has its answer and has ended, so
  // the count is waited for.
  EXPECT_TRUE(testing::WaitFor([&] { return pushes_ == 1; }));
  // Without the token the helper has nothing to give.
  auto without = runGit({"push", "-q", "origin", "HEAD"}, seed());
  // The branch is already up to date by now, but git has to be let in before it can find that out,
  // so the missing token alone makes this fail.
  EXPECT_FALSE(without.ok) << without.text;
}

TEST_F(GitRouteTest, RefusesEverythingElseWithAMessage) {
  const std::string main = tip("refs/heads/main");
  commitInSeed("agent.txt", "from the agent\n");
  std::string big;
  std::mt19937 rng(7);
  // 300 << 10 is 307200 bytes. Random bytes hardly compress, so the pack stays above the 102400
  // bytes allowed at the end of this test, and the fixed seed makes each run the same.
  for (int i = 0; i < 300 << 10; ++i)
    big += static_cast<char>(rng());
  auto anotherSessions = withToken(SessionToken(daemonSecret, otherSid));
  auto daemons = withToken(daemonSecret);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // A token that is genuine but for the wrong thing is answered with a reason that git prints. A
    // made-up or missing one only makes git look for other credentials, so the text there is git's
    // own complaint.
    std::string says;
  } cases[] = {
      {"a push to another branch",
       {"push", url_, "HEAD:main"},
       sessionToken(),
       "deny updating a hidden ref"},
      {"a push of a tag",
       {"push", url_, "HEAD:refs/tags/t1"},
       sessionToken(),
       "deny updating a hidden ref"},
      {"a push to a branch that only begins like the session's",
       {"push", url_, "HEAD:refs/heads/velk/3f2a9c1e77d4x"},
       sessionToken(),
       "deny updating a hidden ref"},
      {"a delete of the session's own branch",
       {"push", url_, ":" + std::string(branch)},
       sessionToken(),
       "deletion prohibited"},
      {"a push with another session's token",
       {"push", url_, "HEAD:" + std::string(branch)},
       anotherSessions,
       "the token is for another session"},
      {"a push with the daemon token",
       {"push", url_, "HEAD:" + std::string(branch)},
       daemons,
       "the daemon token opens no session's repository"},
      {"a fetch with a made-up token",
       {"ls-remote", url_},
       withToken("v1.x.y"),
       "could not read Username"},
      {"a fetch with no token", {"ls-remote", url_}, {}, "could not read Username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Out of the seed, whose helper would give a token.
    auto r = runGit(c.args, c.args[0] == "push" ? seed() : dir_.path(), c.env);
    EXPECT_FALSE(r.ok) << r.text;
    // The reason is checked as well as the failure, so that a push refused for some unrelated
    // cause does not pass for the rule under test.
    EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
    EXPECT_EQ(tip("refs/heads/main"), main);
    EXPECT_EQ(tip("refs/tags/t1"), "");
    EXPECT_NE(tip("refs/heads/" + std::string(branch)), "");
  }
  // The first four rows carry the session's own token and so reach git, and the callback runs for
  // them although no ref moved. The two pushes with wrong tokens are stopped earlier, and the
  // fetches are not pushes.
  EXPECT_EQ(pushes_, 4);  // those that reached git, which refused them

  // A push made by hand, not by git, is held to the same rule: git itself checks each command.
  std::string feature = tip("refs/heads/feature");
  // Old id, new id and ref, then a NUL and the capabilities. The NUL is added as a string of its
  // own because a literal with one inside would be cut off there. With no side band asked for, the
  // report comes back as plain text.
  std::string command =
      main + " " + feature + " refs/heads/main" + std::string(1, '\0') + "report-status\n";
  // The four hex digits count themselves: the command is 112 bytes with 40-digit ids, so the line
  // starts with 0074. The "0000" ends the list of commands.
  std::string body = fmt::format("{:04x}", command.size() + 4) + command + "0000";
  // A pack header for version 2 with zero objects. The length of 12 has to be given because the
  // bytes contain NULs.
  body += std::string("PACK\0\0\0\x02\0\0\0\0", 12);
  // The empty pack's SHA-1 trailer.
  for (std::string_view hex = "029d08823bd8a8eab510ad6ac75c823cfd3ed31e"; !hex.empty();
       hex.remove_prefix(2)) {
    body += static_cast<char>(std::stoi(std::string(hex.substr(0, 2)), nullptr, 16));
  }
  std::string reply = post(fmt::format("/git/{}/team/app.git/git-receive-pack", sid), body,
                           "application/x-git-receive-pack-request");
  // In git's report "ng" marks a ref that was not updated, followed by the reason.
  EXPECT_NE(reply.find("ng refs/heads/main deny updating a hidden ref"), std::string::npos)
      << reply;
  EXPECT_EQ(tip("refs/heads/main"), main);

  // A push of more pack than the daemon takes.
  makeRoute(100 << 10, std::chrono::seconds(120));
  commitInSeed("big.bin", big);
  auto r = runGit({"push", url_, "HEAD:" + std::string(branch)}, seed(), sessionToken());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("pack exceeds maximum allowed size"), std::string::npos) << r.text;
  // The seed has the new commit but the copy's branch must not have followed it.
  EXPECT_NE(tip("refs/heads/" + std::string(branch)), Trimmed(Git({"rev-parse", "HEAD"}, seed())));
}

TEST_F(GitRouteTest, ARequestPastItsTimeLimitIsCutOff) {
  // A limit passed at once: git is killed with its group whatever it had done, and the reply
  // is a failure, never a reply cut short that looks whole.
  makeRoute(static_cast<uint64_t>(defaultGitMaxPush), std::chrono::milliseconds(0));
  auto r = runGit({"ls-remote", url_}, dir_.path(), sessionToken());
  EXPECT_FALSE(r.ok) << r.text;
}

}  // namespace
}  // namespace velk
