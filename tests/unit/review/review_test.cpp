// Merge requests against the fake GitLab, which serves real git over smart HTTP and the
// merge-request requests: a session's copy made from a real checkout, a real store, pushes with
// real git.
#include "review/review_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/use_future.hpp>

#include "checkout/checkout.h"
#include "gitlab/gitlab.h"
#include "store/store.h"
#include "unit/support/fake_gitlab.h"
#include "unit/support/git_fixture.h"
#include "unit/support/support.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using boost::asio::use_future;
using testing::Git;
using testing::TempDir;
using testing::Trimmed;
using testing::WaitFor;

// Registered while the program's globals are set up, so it is in place before any test runs.
// GoogleTest takes ownership of the pointer, which must not be deleted here.
const auto* const isolatedGit = ::testing::AddGlobalTestEnvironment(new testing::IsolatedGit);

// The fake GitLab, the checkout's readToken and the stored "gitlab_pat" setting all get this one
// value, and the refusal test searches error messages for it.
constexpr const char* token = "glpat-Review-Secret-1";
constexpr std::string_view sid = "3f2a9c1e-77d4-4b0a-9e21-5c6d7e8f9a0b";
// "velk/" and the first twelve hex digits of sid without its dash: 3f2a9c1e-77d4 gives
// 3f2a9c1e77d4. Change the two together.
constexpr std::string_view branch = "velk/3f2a9c1e77d4";

// Commits travel through three repositories: agentCommit pushes from the seed directory into the
// session's copy, MergeRequests pushes on to the bare repository under dir_/git, and gitlabTip
// reads what arrived there.
class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // team/app on the fake, its checkout, the store with the account and a session's talk.
    std::string work = dir_ / "work";
    Git({"init", "-q", "--initial-branch=main", work});
    std::ofstream(work + "/README.md") << "hello\n";
    Git({"add", "README.md"}, work);
    Git({"commit", "-q", "-m", "first"}, work);
    fs::create_directories(dir_ / "git/team");
    // Cloned after the first commit, so that main exists on the fake GitLab and has something to
    // branch from.
    Git({"clone", "-q", "--bare", work, dir_ / "git/team/app.git"});
    // readToken looks at connected_ on each call, so a test can take the account away after the
    // fixture is built.
    cfg_ = CheckoutConfig{.baseURL = gitlab_.url(),
                          .reposDir = dir_ / "repos",
                          .readToken = [this]() -> Result<std::optional<std::string>> {
                            return connected_ ? std::optional<std::string>(token) : std::nullopt;
                          }};
    checkouts_ = std::make_shared<Checkouts>(cfg_);
    ASSERT_TRUE(checkouts_->Update("team/app", "", "team-app"));
    auto copy = checkouts_->NewSessionCopy(std::string(sid), "team/app", "team-app", "",
                                           "http://velk/git/x.git");
    ASSERT_TRUE(copy) << copy.error().message();
    copy_ = *copy;

    auto store = Store::Open(dir_ / "velk.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    ASSERT_TRUE(store_->SetSetting("gitlab_pat", token, use_future).get());
    gl_ = NewGitLab(store_, gitlab_.url());
    std::vector<Event> events;
    int64_t seq = 0;
    // Braced initialisers run left to right, so 1000 + seq sees the raised seq: the first event
    // gets 1 and 1001, the fourth 4 and 1004.
    auto message = [&](std::string_view role, std::string_view text) {
      json::Writer w;
      w.BeginObject().Member("type", "message").Member("role", role).Member("text", text);
      w.EndObject();
      events.push_back({std::string(sid), ++seq, 1000 + seq, "message", w.Take()});
    };
    // The line break matters: the title takes just the first line, while the description quotes
    // both. Two answers follow so that a test can tell the last from an earlier one.
    message("user", "Add a greeting\nto the README, please");
    message("assistant", "Working on it.");
    message("user", "Also *mention* the tests");
    message("assistant", "Done: the README greets and names the tests.");
    // Counted before the move below, after which the vector's size can no longer be relied on.
    size_t n = events.size();
  ASSERT_EQ(store_->RecordEvents(std::move(events), use_future).get().recorded, n);

    // The public URL ends in a slash on purpose: the link in the description is expected to have
    // one slash before "#". The callback takes the lock because Pushed's work is still under way
    // while the test thread polls changes().
    reviews_ = std::make_shared<MergeRequests>(
        MergeRequestConfig{.store = store_,
                           .checkouts = checkouts_,
                           .gitlab = gl_,
                           .publicURL = "https://velk.example/",
                           .onChange = [this](const MergeRequestRow& mr) {
                             std::lock_guard lock(mu_);
                             changes_.push_back(mr);
                           }});
  }

  // A commit of the agent's, as its push through the route leaves it in the copy.
  std::string agentCommit(const std::string& text) {
    // Commits pile up in the seed directory, each on top of the last, for as long as the fixture
    // lives. "commit -a" picks up tracked files only, which is enough for README.md; a new file
    // needs its own "git add".
    std::string seed = checkouts_->SeedDir(std::string(sid));
    std::ofstream(seed + "/README.md", std::ios::app) << text << "\n";
    Git({"commit", "-q", "-am", text}, seed);
    Git({"push", "-q", copy_.dir, "HEAD:refs/heads/" + std::string(branch)}, seed);
    return Trimmed(Git({"rev-parse", "HEAD"}, seed));
  }
  std::string gitlabTip() {
    // A missing branch is an ordinary answer here: rev-parse then exits with an error and prints
    // nothing, and the result is an empty string.
    auto r = RunCommand(
        {.Args = {"git", "rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)},
         .Dir = dir_ / "git/team/app.git"});
    return r && r->Exit.Success() ? Trimmed(r->Text) : "";
  }
  std::optional<MergeRequestRow> stored() {
    return store_->GetMergeRequest(std::string(sid), use_future).get().value();
  }
  size_t changes() {
    std::lock_guard lock(mu_);
    return changes_.size();
  }

  // Declared before gitlab_, whose initialiser builds a path from it; members are built in this
  // order and destroyed in reverse, so the directory outlives the server.
  TempDir dir_;
  testing::FakeGitLabServer gitlab_{token, {"--git-root", dir_ / "git"}};
  bool connected_ = true;
  CheckoutConfig cfg_;
  std::shared_ptr<Checkouts> checkouts_;
  SessionCopy copy_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<GitLab> gl_;
  std::shared_ptr<MergeRequests> reviews_;
  std::mutex mu_;
  std::vector<MergeRequestRow> changes_;  // guarded by mu_
};

TEST_F(ReviewTest, OpensOneMergeRequestAndKeepsItUpToDate) {
  std::string first = agentCommit("Hello from the agent");
  auto opened = reviews_->Open(Context::Background(), std::string(sid), {});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->created);
  const MergeRequestRow& mr = opened->mergeRequest;
  EXPECT_EQ(mr.Number, 1);
  EXPECT_EQ(mr.State, "opened");
  EXPECT_EQ(mr.URL, gitlab_.url() + "/team/app/-/merge_requests/1");
  EXPECT_EQ(mr.Branch, branch);
  EXPECT_EQ(mr.Target, "main");
  // The row must name the very commit that reached GitLab, so it is compared with the agent's hash
  // and, below, so is the tip of the branch.
  EXPECT_EQ(mr.Pushed, first);
  EXPECT_EQ(gitlabTip(), first);
  EXPECT_EQ(stored(), mr);
  EXPECT_EQ(changes(), 1u);

  // What GitLab was asked for: the branch into main, named after the first prompt, described
  // with the prompts, the last answer and the way back, its branch removed on merge.
  auto made = gitlab_.MergeRequests();
  ASSERT_EQ(made.size(), 1u);
  const auto& body = made[0].at("body").as_object();
  EXPECT_EQ(body.at("source_branch").as_string(), branch);
  EXPECT_EQ(body.at("target_branch").as_string(), "main");
  EXPECT_EQ(body.at("title").as_string(), "Add a greeting");
  EXPECT_EQ(body.at("remove_source_branch").as_bool(), true);
  std::string description(body.at("description").as_string());
  for (const std::string& part : {std::string("> Add a greeting"), std::string("> to the README"),
                                  std::string("> Also *mention* the tests"),
                                  std::string("Done: the README greets and names the tests."),
                                  "(https://velk.example/#/s/" + std::string(sid) + ")"}) {
    EXPECT_NE(description.find(part), std::string::npos) << part << " in\n" << description;
  }
  EXPECT_EQ(description.find("Working on it."), std::string::npos) << "only the last answer";

  // Asked again, it is the same one.
  auto again = reviews_->Open(Context::Background(), std::string(sid), {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->mergeRequest.Number, 1);
  EXPECT_EQ(gitlab_.MergeRequests().size(), 1u);

  // A later push of the session goes on to GitLab by itself.
  std::string second = agentCommit("And more");
  reviews_->Pushed(copy_);
  // The branch and the row are two separate effects of the push, and neither need be there when
  // Pushed returns, so both are awaited.
  ASSERT_TRUE(WaitFor([&] { return gitlabTip() == second && stored()->Pushed == second; }));
  // One change came from opening, so at least one more must come from the push. It is awaited on
  // its own because the row may be visible before the callback has run.
  EXPECT_TRUE(WaitFor([&] { return changes() >= 2; }));

  // Once merged, it takes no more: its branch may be gone, and no new one is made.
  gitlab_.SetMergeRequest(1, R"({"state": "merged"})");
  agentCommit("After the merge");
  reviews_->Pushed(copy_);
  // The stored row says "opened" until Pushed learns the new state from GitLab. Waiting for
  // "merged" first makes the tip check below meaningful: by then the push has been dealt with, and
  // the third commit is not on GitLab.
  ASSERT_TRUE(WaitFor([&] { return stored()->State == "merged"; }));
  EXPECT_EQ(gitlabTip(), second);
}

// The order of the cases matters. The loop resets the account, the hook and GitLab's branch, but
// not the session's commits: "nothing to merge yet" must run before "a protected branch" makes the
// first one, and the two cases after that rely on it.
TEST_F(ReviewTest, RefusalsNameTheirCause) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    int status;
    std::string says;
  } cases[] = {
      {"no account",
       [&] {
         // The token is reached by two ways, the checkout's callback and the store's setting, so
         // both are cut.
         connected_ = false;
         ASSERT_TRUE(store_->DeleteSetting("gitlab_pat", use_future).get());
       },
       409, "gitlab not connected"},
      {"a token without the api scope",
       [&] { gitlab_.Configure(R"({"scopes": ["read_api", "write_repository"]})"); }, 409,
       "lacks the scope \"api\""},
      {"nothing to merge yet", [] {}, 409, "has no commits beyond main"},
      {"a protected branch",
       [&] {
         agentCommit("ours");
         // Git runs a hook only if it is executable, hence 0755. Its exit code 1 rejects the push,
         // and its stderr is passed back to the pushing side, where the refusal can be recognised.
         testing::WriteFile(dir_ / "git/team/app.git/hooks/pre-receive",
                            "#!/bin/sh\necho 'GitLab: You are not allowed to push code to "
                            "protected branches on this project.' >&2\nexit 1\n",
                            0755);
       },
       409, "protects the branch velk/3f2a9c1e77d4"},
      {"a branch that moved on GitLab",
       [&] {
         // Someone else's commit on GitLab's branch of the same name.
         std::string other = dir_ / "other";
         // This clone starts from main, so its commit and the session's "ours" are siblings:
         // neither contains the other, and the session's push cannot be a fast-forward.
         Git({"clone", "-q", dir_ / "git/team/app.git", other});
         std::ofstream(other + "/theirs.txt") << "theirs\n";
         Git({"add", "theirs.txt"}, other);
         Git({"commit", "-q", "-m", "theirs"}, other);
         Git({"push", "-q", "origin", "HEAD:refs/heads/" + std::string(branch)}, other);
       },
       409, "has commits this session did not push"},
      {"GitLab failing", [&] { gitlab_.Configure(R"({"mr_status": 500})"); }, 502, "returned 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each from the same start: an account, no merge request, no branch on GitLab.
    connected_ = true;
    ASSERT_TRUE(store_->SetSetting("gitlab_pat", token, use_future).get());
    gitlab_.Configure(R"({"scopes": ["api", "write_repository"], "mr_status": 0})");
    fs::remove(dir_ / "git/team/app.git/hooks/pre-receive");
    RunCommand({.Args = {"git", "update-ref", "-d", "refs/heads/" + std::string(branch)},
                .Dir = dir_ / "git/team/app.git"});
    c.arrange();
    // Taken after arranging, so for the moved branch the baseline is the other person's commit,
    // and for the other 409 cases an empty string.
    std::string arranged = gitlabTip();
    auto opened = reviews_->Open(Context::Background(), std::string(sid), {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(MergeRequestStatus(opened.error()), c.status) << opened.error().message();
    EXPECT_NE(opened.error().message().find(c.says), std::string::npos) << opened.error().message();
    EXPECT_EQ(opened.error().message().find(token), std::string::npos);
    // Never forced over what is there.
    if (c.status == 409) {
      EXPECT_EQ(gitlabTip(), arranged);
    }
    // A refused attempt leaves no row, which also lets the next case start without a merge
    // request.
    EXPECT_EQ(stored(), std::nullopt);
  }
  auto none = reviews_->Open(Context::Background(), "0b1c2d3e-0000-4000-8000-000000000000", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(MergeRequestStatus(none.error()), 404);
}

TEST_F(ReviewTest, ThePreviewShowsTheBranchAgainstItsTarget) {
  agentCommit("Hello from the agent");
  std::string seed = checkouts_->SeedDir(std::string(sid));
  std::ofstream(seed + "/new.txt") << "new file\n";
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. That NUL is also what makes git treat the file as binary.
  testing::WriteFile(seed + "/blob.bin", std::string("\0\1\2", 3));
  Git({"add", "new.txt", "blob.bin"}, seed);
  Git({"commit", "-q", "-m", "two files"}, seed);
  Git({"push", "-q", copy_.dir, "HEAD:refs/heads/" + std::string(branch)}, seed);
  auto p = reviews_->Show(std::string(sid));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->branch, branch);
  EXPECT_EQ(p->target, "main");
  // One commit from agentCommit and one made by hand above. Files come in byte order of their
  // paths, so the capital R of README.md sorts before blob.bin and new.txt.
  EXPECT_EQ(p->diff.commits, 2);
  ASSERT_EQ(p->diff.files.size(), 3u);
  const auto& readme = p->diff.files[0];
  EXPECT_EQ(readme.path, "README.md");
  EXPECT_EQ(readme.status, "modified");
  EXPECT_EQ(readme.before, "hello\n");
  EXPECT_EQ(readme.after, "hello\nHello from the agent\n");
  EXPECT_EQ(p->diff.files[1].path, "blob.bin");
  EXPECT_TRUE(p->diff.files[1].binary);
  EXPECT_EQ(p->diff.files[2].path, "new.txt");
  EXPECT_EQ(p->diff.files[2].status, "added");
  EXPECT_EQ(p->diff.files[2].after, "new file\n");
  // The preview needs no merge request: Open was not called, so the diff comes with an empty one.
  EXPECT_EQ(p->mergeRequest, std::nullopt);
}

// The text builders are tested without the fixture. A title is the first line of the first prompt
// that is not blank, trimmed; with no prompts it falls back to the branch name, and it is cut at
// 255 characters.
TEST(ReviewParts, TitleAndDescription) {
  using detail::SessionText;
  struct Case {
    SessionText text;
    std::string title;
  } cases[] = {
      {{.prompts = {"Fix the parser\nin detail"}, .promptCount = 1}, "Fix the parser"},
      {{.prompts = {"  ", "  second  "}, .promptCount = 2}, "second"},
      {{}, "velk: velk/abc"},
      {{.prompts = {std::string(300, 'x') + "é"}, .promptCount = 1}, std::string(255, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::MergeRequestTitle(c.text, "velk/abc"), c.title);
  }
  // promptCount may exceed the prompts held: 40 counted less the 2 listed gives the "38 more"
  // expected below.
  SessionText many{.prompts = {"one", "two"}, .promptCount = 40, .lastAnswer = "answer"};
  std::string d = detail::MergeRequestDescription(many, "s1", "");
  EXPECT_NE(d.find("1. > one\n2. > two\n"), std::string::npos) << d;
  EXPECT_NE(d.find("…and 38 more."), std::string::npos) << d;
  EXPECT_NE(d.find("### The agent's last answer\n\nanswer"), std::string::npos) << d;
  EXPECT_NE(d.find("velk session `s1`."), std::string::npos) << d;
}

}  // namespace
}  // namespace velk
