// The agent's commits with real git: a working tree cloned from a bare origin, committed in
// and pushed from as after a prompt and by the commit tool.
#include "agent/git_work.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "agent/tools.h"
#include "common/json.h"
#include "unit/support/git_fixture.h"
#include "unit/support/support.h"

namespace velk::agent {
namespace {

namespace fs = std::filesystem;
using velk::testing::Git;
using velk::testing::TempDir;
using velk::testing::Trimmed;

// Runs the agent's commit code against real repositories in a temporary directory and checks the
// result by asking git itself. The fixture seeds a bare origin, clones it and hands the clone to
// the tests as a GitWork. The tests then write files, call CommitAndPush or the commit tool, and
// compare the returned CommitResult with the clone's HEAD and the origin's branch tip. The global
// environment is registered during static initialization, so it is set up before the first fixture
// runs git; googletest owns the pointer.
const auto* const isolatedGit = ::testing::AddGlobalTestEnvironment(new velk::testing::IsolatedGit);

class GitWorkTest : public ::testing::Test {
 protected:
  // The order matters: the bare origin has no commits until the seed pushes one, and cloning with
  // --branch main fails while main does not exist there.
  void SetUp() override {
    Git({"init", "-q", "--bare", "--initial-branch=main", dir_ / "origin.git"});
    std::string work = dir_ / "seed";
    Git({"init", "-q", "--initial-branch=main", work});
    std::ofstream(work + "/README.md") << "hello\n";
    // Committed with the seed, so every clone starts out ignoring build/ until a test deletes this
    // file.
    std::ofstream(work + "/.gitignore") << "build/\n";
    Git({"add", "-A"}, work);
    Git({"commit", "-q", "-m", "first"}, work);
    Git({"push", "-q", dir_ / "origin.git", "main"}, work);
    Git({"clone", "-q", "--branch", "main", dir_ / "origin.git", dir_ / "work"});
    // Written to the clone's own config, so this identity holds for commits made in work and not
    // for the seed's commit.
    Git({"config", "user.name", "velk-agent"}, dir_ / "work");
    Git({"config", "user.email", "velk-agent@velk.invalid"}, dir_ / "work");
    // The clone is on main, while velk/abc exists neither there nor in the origin until a test
    // pushes it. The remote is a local path, so git asks for no login.
    work_ = GitWork{.dir = dir_ / "work", .branch = "velk/abc", .token = "v1.s.mac"};
  }
  // Asks the bare origin and not the clone, so a hash here proves that the push arrived. With
  // --verify --quiet a missing branch is a silent non-zero exit, which becomes an empty string.
  std::string originTip() {
    auto r = RunCommand({.Args = {"git", "rev-parse", "--verify", "--quiet", "refs/heads/velk/abc"},
                         .Dir = dir_ / "origin.git"});
    return r && r->Exit.Success() ? Trimmed(r->Text) : "";
  }
  // The parent directories come first because ofstream does not create them. An existing file is
  // overwritten, and the temporary stream closes at the end of its statement, so git sees the full
  // text.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir_ / ("work/" + rel)).parent_path());
    std::ofstream(dir_ / ("work/" + rel)) << text;
  }

  TempDir dir_;
  GitWork work_;
};

// Steps build on each other: the first comparison also demands that every field but the branch
// keeps its default, and the ignored file written early turns up again in the later commit.
TEST_F(GitWorkTest, CommitsEverythingThatChangedAndPushesIt) {
  // Nothing changed, or only what .gitignore leaves out: no commit.
  EXPECT_EQ(CommitAndPush(work_, "nothing"), CommitResult{.branch = "velk/abc"});
  write("build/out.o", "ignored");
  EXPECT_EQ(CommitAndPush(work_, "nothing").commit, "");

  write("README.md", "hello\nmore\n");
  write("src/new.c", "int x;\n");
  // Deleting .gitignore is a change in itself and also stops build/ from being ignored, so
  // build/out.o from the earlier step now counts as added.
  fs::remove(dir_ / "work/.gitignore");
  CommitResult r = CommitAndPush(work_, "Add a file\n\nWith details.");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.pushed);
  // The subject is the message's first line; the full message is checked in the git log below.
  EXPECT_EQ(r.subject, "Add a file");
  EXPECT_EQ(r.commit, Trimmed(Git({"rev-parse", "HEAD"}, dir_ / "work")));
  EXPECT_EQ(originTip(), r.commit);
  using F = std::pair<std::string, std::string>;
  // The files come sorted by byte value: '.' sorts before 'R', and capitals before small letters.
  EXPECT_EQ(r.files, (std::vector<F>{{".gitignore", "deleted"},
                                     {"README.md", "modified"},
                                     {"build/out.o", "added"},
                                     {"src/new.c", "added"}}));
  EXPECT_EQ(r.fileCount, 4u);
  // Two newlines end the output: one closes the stored message, the other is added by git log
  // after the entry.
  EXPECT_EQ(Git({"log", "-1", "--format=%B"}, dir_ / "work"), "Add a file\n\nWith details.\n\n");

  // The event names the commit and its files.
  auto e = json::Parse(Encode(CommitEvent(r, "p1", 5), "s", 9));
  ASSERT_TRUE(e);
  const auto& o = e->get_object();
  EXPECT_EQ(json::StringOr(o, "type"), "commit");
  EXPECT_EQ(json::StringOr(o, "commit"), r.commit);
  EXPECT_EQ(json::StringOr(o, "branch"), "velk/abc");
  EXPECT_EQ(json::StringOr(o, "message"), "Add a file");
  EXPECT_EQ(json::StringOr(o, "promptId"), "p1");
  EXPECT_EQ(o.at("pushed").as_bool(), true);
  EXPECT_EQ(json::Int64Or(o, "fileCount"), 4);
  // Index 1 is README.md, since .gitignore sorts before it.
  EXPECT_EQ(boost::json::serialize(o.at("files").at(1)),
            R"({"path":"README.md","status":"modified"})");
  // The key is left out altogether when the commit has no error, not sent empty.
  EXPECT_FALSE(o.contains("error"));
}

// Committing needs no remote, so only the push fails. The result must then carry both a commit
// hash and an error.
TEST_F(GitWorkTest, APushThatFailsLeavesTheCommitAndSaysWhy) {
  Git({"remote", "set-url", "origin", dir_ / "no-such-origin.git"}, dir_ / "work");
  write("a.txt", "a\n");
  CommitResult r = CommitAndPush(work_, "a");
  EXPECT_NE(r.commit, "");
  EXPECT_FALSE(r.pushed);
  // 128 is the status git exits with on a fatal error, here an origin that does not exist.
  EXPECT_TRUE(r.error.starts_with("git push: exit status 128: ")) << r.error;
  EXPECT_EQ(CommitToolText(r).substr(0, 10), "committed ");
  EXPECT_NE(CommitToolText(r).find("not pushed: git push"), std::string::npos);
}

TEST_F(GitWorkTest, TheCommitToolIsOfferedOnlyWithABranch) {
  // Joins the tool names with a blank after each. The search for "commit " relies on that blank to
  // match the end of a name, while the search without it rules out the word anywhere.
  auto names = [](const std::string& defs) {
    std::string out;
    auto parsed = json::Parse(defs);
    for (const auto& d : parsed->get_array())
      out += std::string(d.at("function").at("name").as_string()) + " ";
    return out;
  };
  EXPECT_EQ(names(Tools::Definitions(false)).find("commit"), std::string::npos);
  EXPECT_NE(names(Tools::Definitions(true)).find("commit "), std::string::npos);

  // Filled by reference from the callback, so it is declared before the Tools object that holds
  // the callback.
  std::vector<CommitResult> told;
  Tools with(work_.dir, {}, nullptr, work_, [&](const CommitResult& r) { told.push_back(r); });
  Tools without(work_.dir, {});
  auto control = std::make_shared<RunControl>();
  write("b.txt", "b\n");
  auto refused = without.Run("commit", R"({"message":"b"})", control);
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(without.Run("commit", R"({"message":"  "})", control).IsError, true);
  // The refused calls left b.txt uncommitted, so this one still has a change to commit.
  auto made = with.Run("commit", R"({"message":"Add b"})", control);
  EXPECT_FALSE(made.IsError) << made.Output;
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(made.Output,
            "committed " + told[0].commit.substr(0, 12) + " on velk/abc (1 files); pushed");
  EXPECT_EQ(originTip(), told[0].commit);
  // The tree is now unchanged, so the tool says so and the callback is not called a second time.
  EXPECT_EQ(with.Run("commit", R"({"message":"again"})", control).Output,
            "nothing to commit: no file changed");
  EXPECT_EQ(told.size(), 1u);
}

// A blank prompt gets a stock subject. A first line of 80 characters is cut to 72 plus an
// ellipsis, while the body keeps all 80. An empty answer leaves out the Answer section.
TEST(GitWorkParts, PromptCommitMessages) {
  struct Case {
    std::string prompt, answer, want;
  } cases[] = {
      {"Fix the parser\nfor long lines", "Fixed.",
       "Fix the parser\n\nPrompt:\n\nFix the parser\nfor long lines\n\nAnswer:\n\nFixed.\n"},
      {"  \n", "", "velk-agent: changes\n\nPrompt:\n\n\n"},
      {std::string(80, 'x'), "",
       std::string(72, 'x') + "…\n\nPrompt:\n\n" + std::string(80, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptCommitMessage(c.prompt, c.answer), c.want) << c.prompt;
  }
}

}  // namespace
}  // namespace velk::agent
