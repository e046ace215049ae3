/*
 * Tests a GitLab client against fake GitLab servers run by the tests, and its decoding, sorting,
 * proxy and origin helpers on plain values. A client test sets how the fake answers, makes a call,
 * and then compares up to three things: the result, the account kept in the store, and the
 * requests the fake recorded. The store links the calls, since the token that Connect saves is the
 * one later calls send. What a fake is told stays in force until changed, so its behaviour must be
 * set before the call it is meant for.
 */
#include "gitlab/gitlab.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/settings.h"
#include "gitlab/detail.h"
#include "store/store.h"
#include "unit/support/fake_gitlab.h"
#include "unit/support/support.h"

extern char** environ;

namespace velk {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::use_future;

// Distinctive, so that a leak into any text is easy to find.
constexpr const char* goodToken = "glpat-S3CRET-4711-token";
// The query is part of the constant because both the recorded target and the error messages are
// compared with it whole. Its page size of 50 is what the listing test counts on.
const std::string projectsPath =
    "/api/v4/projects?membership=true&order_by=last_activity_at&per_page=50";

using testing::TempDir;
using testing::WaitFor;

// Sets (or, given nullptr, unsets) environment variables and restores them afterwards. The
// proxy variables are always cleared first so that the machine's own cannot reach the tests.
class ScopedEnv {
 public:
  using Vars = std::initializer_list<std::pair<const char*, const char*>>;
  // Even with nothing to set, this goes through the other constructor, so the variables listed
  // there are cleared.
  ScopedEnv() : ScopedEnv(Vars{}) {}
  explicit ScopedEnv(Vars vars) {
    // A null value stands for "unset this one". Should a name be given twice, the map keeps the
    // first.
    std::map<std::string, const char*> set(vars.begin(), vars.end());
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      // Adds a name only if the caller did not give it, so a proxy a test asks for is kept and the
      // rest are unset.
      set.try_emplace(k, nullptr);
    }
    for (const auto& [k, v] : set) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before anything is changed, as the pointer from getenv may not
      // survive a setenv.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        ::setenv(k.c_str(), v, 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ~ScopedEnv() {
    // A variable that was set to an empty string is put back as empty, and one that did not exist
    // is removed again; the optional keeps the two apart.
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The fake GitLab server with the token the tests use.
struct FakeGitLab : testing::FakeGitLabServer {
  explicit FakeGitLab(std::vector<std::string> args = {}, bool tls = false)
      : FakeGitLabServer(goodToken, std::move(args), tls) {}
};
using testing::ControlCall;
using testing::Seen;

// A port on loopback that nobody listens on (bound and closed again at once).
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 asks the system for a free port, so no fixed number can clash with something already
  // running.
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Reads back the address after the bind, which is the only way to learn the port that was
  // chosen. It is in network byte order, hence the ntohs below.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The status as the text a caller would be sent, so the tests also pin the order of the fields and
// which ones are left out.
std::string StatusJSON(const GitLab& gl) {
  json::Writer w;
  gl.ConnectionStatus().Write(w);
  return w.Take();
}

// Gives each test a store of its own in a fresh directory, so no account carries over from one
// test to the next.
class GitLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_ / "velk.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // The store is null when SetUp failed to open it. A test may have closed it already, so the
    // result of this second close is not looked at.
    if (store_) store_->Close();
  }

  // An empty optional means the key is not stored, which differs from a stored "". A failed read
  // gives the same empty optional but also marks the test as failed.
  std::optional<std::string> Setting(const std::string& key) {
    // The store's call is asynchronous; use_future turns it into a future and get waits for it, so
    // the tests can read settings in plain sequence.
    auto r = store_->GetSetting(key, use_future).get();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  void Put(const std::string& key, const std::string& value) {
    auto r = store_->SetSetting(key, value, use_future).get();
    // This assertion leaves only this helper; the test that called it is marked as failed but goes
    // on.
    ASSERT_TRUE(r) << r.error().message();
  }
  void ExpectNoAccount() {
    EXPECT_EQ(Setting("gitlab_pat"), std::nullopt);
    EXPECT_EQ(Setting("gitlab_username"), std::nullopt);
  }
  // Clients made in one test share the store, and so the account: a token saved through one is
  // there for the next.
  std::shared_ptr<GitLab> Client(const std::string& base, GitLabProxies proxies = {}) {
    return NewGitLab(store_, base, std::move(proxies));
  }

  // First among the members, so the machine's proxy settings are gone before the store or any
  // client exists, and are put back last.
  ScopedEnv env_;
  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// A failure of the exchange with GitLab whose text is want (or begins with it), and which does
// not carry the token.
template <class T>
void ExpectGitLabFailure(const Result<T>& r, std::string_view want, bool prefix = false,
                         std::string_view token = goodToken) {
  // Ends this function only, not the test that called it. Callers that go on to use the error
  // therefore check the result again themselves.
  ASSERT_FALSE(r) << "unexpected success";
  const std::string& msg = r.error().message();
  if (prefix) {
    EXPECT_TRUE(msg.starts_with(want)) << msg;
  } else {
    EXPECT_EQ(msg, want);
  }
  EXPECT_TRUE(r.error().Has(GitLabError)) << msg;
  // A failed exchange and a missing account are answered with different status codes, so an error
  // of the one sort must not pass for the other.
  EXPECT_FALSE(r.error().Is(errNotConnected())) << msg;
  // An empty string is found at position 0 of any text, so the search would always report a leak
  // for an empty token.
  if (!token.empty()) {
    EXPECT_EQ(msg.find(token), std::string::npos) << msg;
  }
}

// ---- account ----

TEST_F(GitLabTest, ConnectChecksTokenStoresAccountAndStatusShowsIt) {
  FakeGitLab fake({"--username", "alice"});
  // The extra slashes have to go before the API path is added. If they stayed, the recorded target
  // would not be the "/api/v4/user" expected below.
  auto gl = Client(fake.url() + "///");
  EXPECT_EQ(gl->baseURL(), fake.url());
  EXPECT_EQ(StatusJSON(*gl), fmt::format(R"({{"baseUrl":"{}","connected":false}})", fake.url()));

  auto user = gl->Connect(Context::Background(), goodToken);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "alice");
  EXPECT_EQ(Setting("gitlab_pat"), goodToken);
  EXPECT_EQ(Setting("gitlab_username"), "alice");

  const std::string status = StatusJSON(*gl);
  // Before the connection there was no username field at all; it appears only now.
  EXPECT_EQ(status,
            fmt::format(R"({{"baseUrl":"{}","connected":true,"username":"alice"}})", fake.url()));
  EXPECT_EQ(status.find(goodToken), std::string::npos);

  // One GET of the user path with a single slash, our token as the only header of ours.
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v4/user");
  // Header gives a list with every value received, so this also fails if the header was sent
  // twice.
  EXPECT_EQ(seen[0].Header("Private-Token"), std::vector<std::string>{goodToken});
  EXPECT_TRUE(seen[0].Header("Authorization").empty());
  EXPECT_TRUE(seen[0].Header("Cookie").empty());

  // A second account replaces the first.
  fake.Configure(R"({"token":"other-token","username":"bob"})");
  user = gl->Connect(Context::Background(), "other-token");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "bob");
  EXPECT_EQ(Setting("gitlab_pat"), "other-token");
  EXPECT_EQ(Setting("gitlab_username"), "bob");
}

TEST_F(GitLabTest, BaseURLPathPrefixIsKept) {
  FakeGitLab fake;
  auto gl = Client(fake.url() + "/gitlab/");
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The API path is added after the prefix, with the prefix's own final slash removed: "/gitlab/"
  // becomes "/gitlab/api/v4/user".
  EXPECT_EQ(seen[0].target, "/gitlab/api/v4/user");
}

TEST_F(GitLabTest, RejectedTokenStoresNothingAndKeepsEarlierAccount) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  // The wrong token is passed on as the one to look for, since that is the one that was sent and
  // could show up in the message.
  ExpectGitLabFailure(gl->Connect(Context::Background(), "wrong-token"),
                      "gitlab /api/v4/user returned 401", false, "wrong-token");
  ExpectNoAccount();

  // The same refusal again, now with an account in place: the settings may be written only after
  // GitLab has accepted the token, or the good account would be lost here.
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  ExpectGitLabFailure(gl->Connect(Context::Background(), "wrong-token"),
                      "gitlab /api/v4/user returned 401", false, "wrong-token");
  EXPECT_EQ(Setting("gitlab_pat"), goodToken);
  // The name the fake gives when it is started without --username.
  EXPECT_EQ(Setting("gitlab_username"), "tester");
}

// Every way the user check can fail: the message, the GitLabError kind, nothing stored, and
// never the token in the text.
TEST_F(GitLabTest, ConnectFailuresStoreNothingAndHideToken) {
  FakeGitLab fake;
  FakeGitLab other;
  const int closed = ClosedPort();
  struct Case {
    std::string name, config, base, want;
    // For messages that end in the words of a parser or of the transport, of which only the
    // beginning is fixed.
    bool prefix = false;
  } cases[] = {
      {"server error", R"({"mode":"status","status":500})", "", "gitlab /api/v4/user returned 500"},
      {"forbidden", R"({"mode":"status","status":403})", "", "gitlab /api/v4/user returned 403"},
      {"not json", R"({"mode":"notjson"})", "", "gitlab /api/v4/user: decode: ", true},
      {"no username", R"({"mode":"nousername"})", "", "gitlab returned no username for token"},
      {"redirect loop", R"({"mode":"redirect_loop"})", "",
       "gitlab request failed: stopped after 10 redirects"},
      {"unreachable", "", fmt::format("http://127.0.0.1:{}", closed),
       "gitlab request failed: ", true},
      {"unsupported scheme", "", "ftp://127.0.0.1", "gitlab request failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its mode from row to row, so it is set back before the row's own change. The
    // last two rows have no change to make, as they use an address of their own.
    fake.Configure(R"({"mode":"ok"})");
    if (!c.config.empty()) fake.Configure(c.config);
    // An empty base means the fake; the rows that never get as far as a GitLab bring their own.
    auto gl = Client(c.base.empty() ? fake.url() : c.base);
    ExpectGitLabFailure(gl->Connect(Context::Background(), goodToken), c.want, c.prefix);
    ExpectNoAccount();
  }
  // Exactly the original request and ten redirects were sent in the loop case.
  fake.Reset();
  // The later rows have put the mode back to ok, so the loop has to be set up once more.
  fake.Configure(R"({"mode":"redirect_loop"})");
  ASSERT_FALSE(Client(fake.url())->Connect(Context::Background(), goodToken));
  EXPECT_EQ(fake.Requests().size(), 11u);
}

TEST_F(GitLabTest, TokenThatWouldBreakTheHeaderIsNeverSent) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  // A line break would let the rest of the token pass as a header of its own, as the first value
  // tries. The others are a lone newline, a NUL and a DEL. The length is given for the third
  // because the string would otherwise end at its NUL.
  for (std::string token : {std::string("abc\r\nX-Injected: 1"), std::string("abc\n"),
                            std::string("a\0b", 3), std::string("a\x7f")}) {
    // The message names the header but must not quote its value.
    ExpectGitLabFailure(gl->Connect(Context::Background(), token),
                        "gitlab request failed: invalid value for header \"Private-Token\"", false,
                        token);
  }
  // The token is checked before anything is sent, so not even a partial request may reach the
  // server.
  EXPECT_TRUE(fake.Requests().empty());
  ExpectNoAccount();
}

TEST_F(GitLabTest, URLThatCannotBeBuiltIsAPlainError) {
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed.
  auto gl = Client("http://[::1");
  auto r = gl->Connect(Context::Background(), goodToken);
  ASSERT_FALSE(r);
  // No exchange with GitLab took place, so the error must not carry the kind that says one failed.
  EXPECT_FALSE(r.error().Has(GitLabError)) << r.error().message();
  // The message quotes the address with the API path already added, which shows that the URL is
  // parsed as a whole.
  EXPECT_TRUE(r.error().message().starts_with("parse \"http://[::1/api/v4/user\": "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find(goodToken), std::string::npos);
  ExpectNoAccount();
}

TEST_F(GitLabTest, StatusReadsStoredSettings) {
  auto gl = Client("https://gitlab.example/");
  struct Case {
    // An empty optional leaves the setting out, while "" stores an empty value. The rows show that
    // an empty token counts as no account and then hides the name, and that an empty name is still
    // shown once there is a token.
    std::optional<std::string> pat, username;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, R"({"baseUrl":"https://gitlab.example","connected":false})"},
      {"", "carol", R"({"baseUrl":"https://gitlab.example","connected":false})"},
      {"t0ken", std::nullopt, R"({"baseUrl":"https://gitlab.example","connected":true})"},
      {"t0ken", "", R"({"baseUrl":"https://gitlab.example","connected":true,"username":""})"},
      {"t0ken", "carol",
       R"({"baseUrl":"https://gitlab.example","connected":true,"username":"carol"})"},
  };
  for (const auto& c : cases) {
    // Clears both settings, so that a row which leaves one out does not see the value of the row
    // before.
    ASSERT_TRUE(gl->Disconnect());
    if (c.pat) Put("gitlab_pat", *c.pat);
    if (c.username) Put("gitlab_username", *c.username);
    EXPECT_EQ(StatusJSON(*gl), c.want);
  }
}

TEST_F(GitLabTest, DisconnectForgetsAccountAndIsIdempotent) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  ASSERT_TRUE(gl->Disconnect());
  ExpectNoAccount();
  EXPECT_FALSE(gl->ConnectionStatus().Connected);
  // There is nothing left to delete this time, and that is not an error.
  EXPECT_TRUE(gl->Disconnect());
}

TEST_F(GitLabTest, StoreFailuresComeBackUnchanged) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  // From here on every access to the store fails, while the fake goes on answering.
  ASSERT_TRUE(store_->Close());

  EXPECT_FALSE(gl->ConnectionStatus().Connected);  // a failed read shows as not connected
  auto repos = gl->Repos(Context::Background());
  ASSERT_FALSE(repos);
  EXPECT_FALSE(repos.error().Has(GitLabError));
  // The status tells whose fault it was: 500 for the store, where a failure at GitLab would give
  // 502.
  EXPECT_EQ(GitLabReposStatus(repos.error()), 500);
  // The fake accepts this token, so what fails here is the store. The caller must be able to tell
  // that from a token that GitLab refused.
  auto user = gl->Connect(Context::Background(), goodToken);
  ASSERT_FALSE(user);
  EXPECT_FALSE(user.error().Has(GitLabError)) << user.error().message();
  EXPECT_FALSE(gl->Disconnect());
}

// ---- repositories ----

TEST_F(GitLabTest, ReposWhenNotConnectedSendsNoRequest) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  // First with no token stored at all, then with an empty one; the two must be treated alike.
  for (bool emptyStored : {false, true}) {
    if (emptyStored) Put("gitlab_pat", "");
    auto r = gl->Repos(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errNotConnected()));
    EXPECT_EQ(r.error().message(), "gitlab not connected");
    EXPECT_EQ(GitLabReposStatus(r.error()), 409);
  }
  // With no token to send, GitLab must not be asked.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(GitLabTest, ReposFailuresNameWholePathAndMapTo502) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  struct Case {
    // The whole path with its query is expected in each message. In the second row the fake stops
    // accepting the stored token, as if it had been revoked. In the last, the position of the
    // faulty project and the name of the field are given as well.
    std::string config, want;
    bool prefix = false;
  } cases[] = {
      {R"({"mode":"status","status":500})", "gitlab " + projectsPath + " returned 500"},
      {R"({"token":"revoked"})", "gitlab " + projectsPath + " returned 401"},
      {R"({"mode":"notjson"})", "gitlab " + projectsPath + ": decode: ", true},
      {R"({"projects":[{"path_with_namespace":"a/b","name":7}]})",
       "gitlab " + projectsPath + ": decode: project 0: \"name\": cannot decode number as text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Undoes the row before: a working mode, the accepted token and an empty list. The doubled
    // braces are how fmt writes single ones.
    fake.Configure(fmt::format(R"({{"mode":"ok","token":"{}","projects":0}})", goodToken));
    fake.Configure(c.config);
    auto r = gl->Repos(Context::Background());
    ExpectGitLabFailure(r, c.want, c.prefix);
    // The helper above returns to here even if the call succeeded, and then there would be no
    // error to read.
    if (!r) {
      EXPECT_EQ(GitLabReposStatus(r.error()), 502);
    }
  }
}

TEST_F(GitLabTest, ReposListsFirstPageNewestFirst) {
  // Ten projects more than one page holds, so a client that went on to a second page would show up
  // both in the size and in the requests.
  FakeGitLab fake({"--projects", "60"});
  auto gl = Client(fake.url());
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  // Forgets the request Connect made, so that the count below is that of Repos alone.
  fake.Reset();

  auto repos = gl->Repos(Context::Background());
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 50u);
  const GitLabRepo& first = repos->front();
  EXPECT_EQ(first.Path, "group/p00");
  EXPECT_EQ(first.Name, "p00");
  EXPECT_EQ(first.Namespace, "group");
  EXPECT_EQ(first.LastActivityAt, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(first.WebURL, "https://gitlab.example/group/p00");
  EXPECT_EQ(first.DefaultBranch, "main");
  // The names start at p00, so the fiftieth is p49.
  EXPECT_EQ(repos->back().Path, "group/p49");

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);  // one page, never a second
  EXPECT_EQ(seen[0].target, projectsPath);
  EXPECT_EQ(seen[0].Header("Private-Token"), std::vector<std::string>{goodToken});
}

TEST_F(GitLabTest, ReposDropsPathlessAndSortsStably) {
  FakeGitLab fake;
  auto gl = Client(fake.url());
  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  // The first two entries have no usable path but the latest dates, so they would come first if
  // they were not dropped. The null entry has to be skipped without failing the list, and the
  // unknown field "extra" ignored.
  fake.Configure(R"({"projects":[
      {"name":"no path","last_activity_at":"2030-01-01T00:00:00Z"},
      {"path_with_namespace":"","last_activity_at":"2030-01-01T00:00:00Z"},
      {"path_with_namespace":"g/a","last_activity_at":"2024-01-01T00:00:00Z","extra":[1,2]},
      {"path_with_namespace":"g/none","last_activity_at":""},
      {"path_with_namespace":"g/c","last_activity_at":"2024-03-01T00:00:00Z","namespace":null},
      {"path_with_namespace":"g/d","last_activity_at":"2024-01-01T00:00:00Z"},
      null,
      {"path_with_namespace":"g/null","last_activity_at":null},
      {"path_with_namespace":"g/e","last_activity_at":"2024-01-01T00:00:00Z",
       "namespace":{"path":"g","id":3}}
  ]})");
  auto repos = gl->Repos(Context::Background());
  ASSERT_TRUE(repos) << repos.error().message();
  std::vector<std::string> paths;
  for (const auto& r : *repos)
    paths.push_back(r.Path);
  // March comes before January. The three with the same January time stay in the order received:
  // a, d, e. The empty and the null time both count as no time and go last, again in the order
  // received.
  EXPECT_EQ(paths, (std::vector<std::string>{"g/c", "g/a", "g/d", "g/e", "g/none", "g/null"}));
  // Entry 3 is g/e, the only one with a namespace object. Entry 0 is g/c, whose null namespace
  // reads as empty.
  EXPECT_EQ(repos->at(3).Namespace, "g");
  EXPECT_EQ(repos->at(0).Namespace, "");

  // An empty list is a success with no repositories, not a failure.
  fake.Configure(R"({"projects":[]})");
  repos = gl->Repos(Context::Background());
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_TRUE(repos->empty());
}

// ---- transport ----

TEST_F(GitLabTest, RedirectToAnotherOriginDoesNotCarryToken) {
  FakeGitLab elsewhere;
  FakeGitLab fake;
  // Another host name and another port.
  fake.Configure(fmt::format(R"({{"mode":"redirect","redirect_to":"http://localhost:{}"}})",
                             elsewhere.port()));
  auto gl = Client(fake.url());
  // The second server wants the token too and does not get it, so its 401 is the result of the
  // whole call.
  ExpectGitLabFailure(gl->Connect(Context::Background(), goodToken),
                      "gitlab /api/v4/user returned 401");
  ExpectNoAccount();

  auto there = elsewhere.Requests();
  ASSERT_EQ(there.size(), 1u);
  // The request did follow the redirect, so the missing header below is a choice of the client and
  // not of a request never made.
  EXPECT_EQ(there[0].target, "/api/v4/user");
  EXPECT_TRUE(there[0].Header("Private-Token").empty());
  auto here = fake.Requests();
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].Header("Private-Token"), std::vector<std::string>{goodToken});

  // The same host on another port is another origin, too.
  elsewhere.Reset();
  // Only the target changes; the mode is still "redirect" from the first part. This time the host
  // is the one the client started from and just the port differs.
  fake.Configure(fmt::format(R"({{"redirect_to":"{}"}})", elsewhere.url()));
  EXPECT_FALSE(gl->Connect(Context::Background(), goodToken));
  there = elsewhere.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_TRUE(there[0].Header("Private-Token").empty());
}

TEST_F(GitLabTest, RedirectWithinOriginKeepsToken) {
  FakeGitLab fake;
  // Scheme, host and port stay the same and only the path moves, so the token may go along.
  fake.Configure(fmt::format(R"({{"mode":"redirect","redirect_to":"{}/moved"}})", fake.url()));
  auto gl = Client(fake.url());
  auto user = gl->Connect(Context::Background(), goodToken);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "tester");
  auto seen = fake.Requests();
  // The first request and the one it was sent on to. The token has to be in the second as well, or
  // the fake would have refused it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/moved/api/v4/user");
  EXPECT_EQ(seen[1].Header("Private-Token"), std::vector<std::string>{goodToken});
}

TEST_F(GitLabTest, HTTPSVerifiesCertificate) {
  TempDir tls;
  // The server uses a certificate from this directory, which nothing on the machine has reason to
  // trust.
  FakeGitLab fake({"--tls-dir", tls.path()}, true);
  auto gl = Client(fake.url());
  // Only the beginning is compared, as the reason comes from the TLS side.
  ExpectGitLabFailure(gl->Connect(Context::Background(), goodToken),
                      "gitlab request failed: ", true);
  ExpectNoAccount();
  EXPECT_TRUE(fake.Requests().empty());  // the handshake failed before anything was sent

  // Trusting the certificate (the way OpenSSL tools are told of another store, SSL_CERT_FILE,
  // which the process reads once: the test hands it over as start-up would) makes it work.
  const ProcessEnvironment before = InheritedEnvironment();
  ProcessEnvironment trusting = before;
  // The fake leaves its certificate in the directory it was given; naming that file as the trusted
  // one is the only difference from the attempt above.
  trusting.sslCertFile = tls / "cert.pem";
  SetInheritedEnvironment(trusting);
  auto user = gl->Connect(Context::Background(), goodToken);
  // Put back before the assertion, which would leave the test on failure and so let later tests
  // run with this certificate setting.
  SetInheritedEnvironment(before);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "tester");
}

TEST_F(GitLabTest, CancelledContextAbandonsRequest) {
  FakeGitLab fake;
  fake.Configure(R"({"mode":"hang"})");
  auto gl = Client(fake.url());
  auto ctx = std::make_shared<Context>();
  // Connect blocks until it has an answer, so it runs on another thread while this one cancels it.
  // The context is shared by both.
  auto pending = std::async(std::launch::async, [&] { return gl->Connect(ctx, goodToken); });
  // Waits until the request has reached the server, so that the cancel hits one that is truly
  // under way and not one still to be sent.
  ASSERT_TRUE(WaitFor([&] { return fake.Requests().size() == 1; }));
  ctx->Cancel();
  // Checked with a limit first, since get alone would wait forever if the cancel had no effect.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  ExpectGitLabFailure(pending.get(), "gitlab request failed: context canceled");
  ExpectNoAccount();

  // A context that is already done never gets an answer either.
  ExpectGitLabFailure(gl->Connect(ctx, goodToken), "gitlab request failed: context canceled");
}

TEST_F(GitLabTest, SilentServerTimesOut) {
  FakeGitLab fake;
  fake.Configure(R"({"mode":"hang"})");
  auto gl = Client(fake.url());
  // Nothing cancels this context, so only the client's own time limit can end the call. The test
  // takes as long as that limit.
  auto r = gl->Connect(Context::Background(), goodToken);
  ExpectGitLabFailure(r, "gitlab request failed: ", true);
  // The helper does not stop the test when the call succeeds, so the error is read only if there
  // is one.
  if (!r) {
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  }
  ExpectNoAccount();
}

TEST_F(GitLabTest, ProxiesFromTheSettings) {
  FakeGitLab proxy;
  {
    // HTTP_PROXY for an http base: the request goes to the proxy in absolute form.
    auto user = Client("http://gitlab.invalid:8080", {.HTTPProxy = proxy.url()})
                    ->Connect(Context::Background(), goodToken);
    // The name ends in .invalid, which is reserved and never resolves. The success can therefore
    // only have come from the proxy, here a fake GitLab that answers by itself.
    ASSERT_TRUE(user) << user.error().message();
    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].proxied);
    // A proxy is given the whole URL, where a server asked directly would see just the path.
    EXPECT_EQ(seen[0].target, "http://gitlab.invalid:8080/api/v4/user");
  }
  {
    // HTTPS_PROXY: a tunnel is asked for, and the proxy never sees the token.
    proxy.Reset();
    // The call is bound to fail, as there is no such server to reach. What counts is what the
    // proxy was asked.
    ExpectGitLabFailure(Client("https://gitlab.invalid", {.HTTPSProxy = proxy.url()})
                            ->Connect(Context::Background(), goodToken),
                        "gitlab request failed: ", true);
    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    // The base has no port, so the tunnel is asked for with 443, the default of https.
    EXPECT_EQ(seen[0].target, "gitlab.invalid:443");
    EXPECT_TRUE(seen[0].Header("Private-Token").empty());
  }
  {
    // NO_PROXY: the request goes direct (and cannot resolve the name).
    proxy.Reset();
    // The host is the second name in the list, so the whole list has to be searched and not only
    // its start.
    ExpectGitLabFailure(Client("http://gitlab.invalid",
                               {.HTTPProxy = proxy.url(), .NoProxy = "example.org,gitlab.invalid"})
                            ->Connect(Context::Background(), goodToken),
                        "gitlab request failed: ", true);
    EXPECT_TRUE(proxy.Requests().empty());
  }
  {
    // Loopback is never proxied.
    FakeGitLab fake;
    // A proxy nobody answers at. Had the request gone through it, the connection would have
    // failed, so the success shows that it was left out.
    const std::string dead = fmt::format("http://127.0.0.1:{}", ClosedPort());
    auto user = Client(fake.url(), {.HTTPProxy = dead})->Connect(Context::Background(), goodToken);
    ASSERT_TRUE(user) << user.error().message();
  }
}

TEST_F(GitLabTest, EmptyTokenGoesOutAsEmptyHeader) {
  FakeGitLab fake;
  // The last argument turns off the search for the token, which makes no sense for an empty one.
  ExpectGitLabFailure(Client(fake.url())->Connect(Context::Background(), ""),
                      "gitlab /api/v4/user returned 401", false, "");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // One header with an empty value, which is not the same as no header: that would be an empty
  // list.
  EXPECT_EQ(seen[0].Header("Private-Token"), std::vector<std::string>{""});
}

// ---- pure helpers ----

// ---- any request ----

TEST_F(GitLabTest, CallSendsItsMethodAndBodyAndGivesTheAnswerAsItIs) {
  FakeGitLab fake({"--git-root", dir_.path()});
  auto gl = Client(fake.url());
  // Without an account the call ends with the same error as Repos, before anything is sent.
  auto none = gl->Call(Context::Background(), "GET", "/api/v4/personal_access_tokens/self");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errNotConnected()));
  EXPECT_TRUE(fake.Requests().empty());

  ASSERT_TRUE(gl->Connect(Context::Background(), goodToken));
  // Drops the request Connect made, so that the two below are those of Call.
  fake.Reset();
  auto self = gl->Call(Context::Background(), "GET", "/api/v4/personal_access_tokens/self");
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->Ok());
  EXPECT_EQ(bj::serialize(self->Body.at("scopes")), R"(["api","write_repository"])");
  // A refusal is an answer too, with GitLab's message; the body went as JSON.
  auto refused = gl->Call(Context::Background(), "POST",
                          "/api/v4/projects/team%2Fapp/merge_requests", R"({"title":"x"})");
  // The 404 arrives as a value, not as an error. An error is what a call that got no answer gives,
  // so callers have to check the status too.
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Status, 404);
  EXPECT_EQ(refused->Message, "404 Project Not Found");
  // Failure puts the caller's own words first, then the status and GitLab's message.
  EXPECT_EQ(refused->Failure("gitlab POST merge_requests"),
            "gitlab POST merge_requests returned 404: 404 Project Not Found");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].Header("Private-Token"), std::vector<std::string>{goodToken});
  EXPECT_EQ(seen[1].Header("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST(GitLabHelpers, ReposStatusFollowsErrorChain) {
  // An error of the GitLab kind whose text also speaks of a 500. The status must come from the
  // kind, so the answer is 502 all the same.
  const Error gitlab = Error::OfKind(GitLabError, "gitlab /api/v4/user returned 500");
  // A prefix added on the way up must hide neither the kind nor the identity of an error. The text
  // decides nothing: an error that only reads like the missing account gets 500, as does any other
  // unknown one.
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {errNotConnected(), 409},
      {Error::Prefix("repos", errNotConnected()), 409},
      {Error("gitlab not connected"), 500},  // same text, not the same error
      {gitlab, 502},
      {Error::Prefix("list", gitlab), 502},
      {Error("database is locked"), 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GitLabReposStatus(c.err), c.want) << c.err.message();
}

TEST(GitLabHelpers, DecodeShapes) {
  // In a good row want is the user name, in a bad one the message. A missing or null name, and
  // even a null document, decode to "" without an error. It is left to the caller to object to an
  // empty name, as Connect does.
  struct UserCase {
    std::string body, want;
    bool ok;
  } users[] = {
      {R"({"username":"dana","id":1})", "dana", true},
      {R"({"username":null})", "", true},
      {R"({})", "", true},
      {"null", "", true},
      {"[]", "cannot decode array as a user object", false},
      {R"({"username":5})", "\"username\": cannot decode number as text", false},
  };
  for (const auto& c : users) {
    // Parse is dereferenced unchecked, so each body in these tables must be valid JSON; the rows
    // are about wrong shapes, not broken text.
    auto u = detail::DecodeUser(*json::Parse(c.body));
    ASSERT_EQ(u.has_value(), c.ok) << c.body;
    EXPECT_EQ(u ? *u : u.error().message(), c.want) << c.body;
  }
  // Nulls are accepted at every level shown: the list, a project and its namespace. A wrong type
  // is an error that leads to the spot, with projects counted from 0, so the fault in
  // [{},{"web_url":true}] is in project 1.
  struct ListCase {
    std::string body, want;  // want: the error, or "" for success
  } lists[] = {
      {"null", ""},
      {R"([null,{"namespace":null}])", ""},
      {"{}", "cannot decode object as a project list"},
      {"[1]", "project 0: cannot decode number as a project object"},
      {R"([{},{"web_url":true}])", "project 1: \"web_url\": cannot decode bool as text"},
      {R"([{"namespace":"g"}])", "project 0: \"namespace\": cannot decode string as an object"},
      {R"([{"namespace":{"path":[]}}])",
       "project 0: \"namespace\": \"path\": cannot decode array as text"},
  };
  for (const auto& c : lists) {
    auto p = detail::DecodeProjects(*json::Parse(c.body));
    EXPECT_EQ(p ? "" : p.error().message(), c.want) << c.body;
  }
}

TEST(GitLabHelpers, SortComparesBytesAndPutsEmptyLast) {
  std::vector<detail::GitLabProject> in = {
      {.PathWithNamespace = "a", .LastActivityAt = ""},
      {.PathWithNamespace = "b", .LastActivityAt = "2024-01-01T09:00:00Z"},
      {.PathWithNamespace = "c", .LastActivityAt = "2024-01-01T10:00:00Z"},
      {.PathWithNamespace = "d", .LastActivityAt = "\xc3\xa9"},  // bytes above ASCII sort high
      {.PathWithNamespace = "e", .LastActivityAt = ""},
      {.PathWithNamespace = "f", .LastActivityAt = "2024-01-01T09:00:00Z"},
  };
  std::vector<std::string> got;
  // ToRepos does the sorting as well as the conversion, so the order of its result is what is
  // tested.
  for (const auto& r : detail::ToRepos(in))
    got.push_back(r.Path);
  // The first byte of d is 0xC3, above the "2" (0x32) that starts the others, so d leads; compared
  // as signed it would come last of the four. Then c at 10:00 comes before b and f at 09:00, which
  // keep their order, as do a and e with no time.
  EXPECT_EQ(got, (std::vector<std::string>{"d", "c", "b", "f", "a", "e"}));
}

TEST(GitLabHelpers, ProxySelection) {
  // Two different proxies, so that a mix-up of the schemes shows.
  const GitLabProxies env{.HTTPSProxy = "http://secure:3128", .HTTPProxy = "http://plain:3128"};
  struct Case {
    std::string scheme, host, want;
  } cases[] = {
      {"https", "gitlab.example", "http://secure:3128"},
      {"http", "gitlab.example", "http://plain:3128"},
      {"http", "localhost", ""},
      {"https", "LOCALHOST", ""},
      {"http", "127.0.0.1", ""},
      {"http", "127.8.9.10", ""},
      {"http", "[::1]", ""},
      {"http", "[::ffff:127.0.0.1]", ""},
      {"http", "128.0.0.1", "http://plain:3128"},
      {"http", "localhost.example", "http://plain:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ProxyFor(env, c.scheme, c.host), c.want) << c.scheme << "://" << c.host;
  }
  // Which spelling of each variable wins is the settings' rule (settings_test).
}

TEST(GitLabHelpers, Origins) {
  struct Case {
    std::string url;
    // Scheme and host come out in lower case, the port is filled in from the scheme when missing,
    // and user, password, path and query are dropped. An IPv6 host keeps its brackets. A relative
    // path or a URL that cannot be parsed has no origin.
    std::optional<detail::Origin> want;
  } cases[] = {
      {"https://GitLab.Example/api", detail::Origin{"https", "gitlab.example", "443"}},
      {"HTTP://gitlab.example:8080/x?y", detail::Origin{"http", "gitlab.example", "8080"}},
      {"http://gitlab.example", detail::Origin{"http", "gitlab.example", "80"}},
      {"http://user:pw@[::1]:81/", detail::Origin{"http", "[::1]", "81"}},
      {"/api/v4/user", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detail::OriginOf(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    // The check above does not stop the test, so both sides are tested again before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.url;
    }
  }
  // A different scheme or port makes another origin, while a default port written out does not:
  // https with :443 equals https without it.
  EXPECT_NE(detail::OriginOf("https://a.example"), detail::OriginOf("http://a.example"));
  EXPECT_NE(detail::OriginOf("https://a.example"), detail::OriginOf("https://a.example:8443"));
  EXPECT_EQ(detail::OriginOf("https://a.example"), detail::OriginOf("https://a.example:443/x"));
}

TEST(GitLabHelpers, TrailingSlashesAndHeaderValues) {
  EXPECT_EQ(detail::TrimTrailingSlashes("https://g.example///"), "https://g.example");
  EXPECT_EQ(detail::TrimTrailingSlashes("https://g.example/prefix/"), "https://g.example/prefix");
  // Nothing but slashes trims down to an empty string.
  EXPECT_EQ(detail::TrimTrailingSlashes("///"), "");
  // Tabs, spaces and bytes above ASCII are allowed in a header value, while a carriage return or a
  // NUL is not.
  EXPECT_TRUE(detail::ValidHeaderValue("glpat-xyz\t \xc3\xa9"));
  EXPECT_FALSE(detail::ValidHeaderValue("a\rb"));
  // The length of 2 keeps the NUL in the string; without it only "a" would be tested, which is
  // valid.
  EXPECT_FALSE(detail::ValidHeaderValue(std::string("a\0", 2)));
}

}  // namespace
}  // namespace velk
