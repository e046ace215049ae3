// The tools against a real temporary directory: confinement, exact edits, caps, time limits.
#include "agent/tools.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/background.h"
#include "unit/support/support.h"

namespace velk::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process is gone (or a zombie, which only waits for its parent).
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the last
  // ')' is the one that ends it. The state letter follows ") ": in "42 (sleep) Z 1" it is Z. A
  // reaped process has no stat file, so s is empty, no ')' is found and the answer is true.
  size_t close = s.rfind(')');
  return close == std::string::npos || s.substr(close + 2, 1) == "Z";
}

// The numbers that follow "key=" in text, in order.
std::vector<pid_t> numbersAfter(const std::string& text, const std::string& key) {
  std::vector<pid_t> out;
  for (size_t at = text.find(key + "="); at != std::string::npos;
       at = text.find(key + "=", at + 1)) {
    // Steps over the key and the '=': for "pid" that is 4 characters.
    const char* p = text.data() + at + key.size() + 1;
    pid_t n = 0;
    // from_chars stops at the first character that is no digit, so "pid=12\npid=34" gives 12 and
    // 34. A key with no number behind it, such as the text pid=$! of a command, is passed over.
    if (std::from_chars(p, text.data() + text.size(), n).ec == std::errc()) out.push_back(n);
  }
  return out;
}

// gtest makes a new fixture object for each test, so each one gets a tree and a RunControl of its
// own, and a cancelled control_ does not carry over into the next test.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velk-tools-XXXXXX";
    base_ = fs::path(::mkdtemp(tmpl));
    root_ = base_ / "work";
    fs::create_directories(root_ / "src");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside/secret.txt", "secret\n");
    // The repeated line "two" is what the edit test needs for an ambiguous match; grep and
    // read_file use its line numbers 2 and 3.
    write(root_ / "src/a.txt", "one\ntwo\ntwo\nthree\n");
    fs::create_symlink(base_ / "outside", root_ / "out-link");
    fs::create_symlink(root_ / "src", root_ / "in-link");
    // A sibling whose name begins with the working directory's own.
    fs::create_directories(base_ / "work-secret");
    // A check that merely compares the start of the two path strings would take base/work-secret/x
    // for a path inside base/work.
    write(base_ / "work-secret/x", "sibling\n");
    // Links that lead out: dangling, relative, through "..", and a loop.
    fs::create_symlink(base_ / "outside/x", root_ / "dangle");
    // A relative target is resolved from the link's own directory: from src, "../../outside" is
    // base/outside.
    fs::create_symlink("../../outside/secret.txt", root_ / "src/rel-out");
    // This link leads to the working directory itself. So src/up/../outside is base/outside on
    // disk, while striking out "up/.." in the text alone would give the harmless looking
    // src/outside.
    fs::create_symlink("..", root_ / "src/up");
    fs::create_symlink("loop", root_ / "loop");
    // Links that stay inside: relative to a file, and a chain.
    fs::create_symlink("a.txt", root_ / "src/rel-in");
    fs::create_symlink("rel-in", root_ / "src/chain");
  }
  // remove_all deletes the symbolic links themselves and does not follow them, so the loop and the
  // links that lead out do no harm here.
  void TearDown() override { fs::remove_all(base_); }

  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next step reads it. Parent directories must exist already.
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // Builds a new Tools for each call, so nothing but the files and control_ links one call to the
  // next. No Background is handed over, so a call that asks for a background process is refused;
  // tests that need one build their own Tools.
  ToolOutcome run(std::string_view name, std::string_view args, ToolLimits limits = {}) {
    limits.GuardProgram = VELK_AGENT_PROGRAM;
    Tools t(root_.string(), limits);
    return t.Run(name, args, control_);
  }

  fs::path base_, root_;
  std::shared_ptr<RunControl> control_ = std::make_shared<RunControl>();
};

TEST_F(ToolsTest, PathsOutsideTheWorkingDirectoryAreRefused) {
  struct Case {
    const char* tool;
    std::string args;
    const char* why;
  };
  const std::string outside = (base_ / "outside/secret.txt").string();
  const std::string sibling = (base_ / "work-secret/x").string();
  const char* out = "outside the working directory";
  const char* link = "through a symbolic link";
  const Case cases[] = {
      {"read_file", R"({"path":"../outside/secret.txt"})", out},
      {"read_file", R"({"path":")" + outside + R"("})", out},
      {"read_file", R"({"path":"src/../../outside/secret.txt"})", out},
      {"read_file", R"({"path":"out-link/secret.txt"})", link},
      {"read_file", R"({"path":"src/rel-out"})", link},
      {"read_file", R"({"path":"src/up/../outside/secret.txt"})", link},
      {"read_file", R"({"path":"dangle"})", link},
      {"read_file", R"({"path":"loop"})", "symbolic links on the way"},
      {"write_file", R"({"path":"out-link/new.txt","content":"x"})", link},
      {"write_file", R"({"path":"out-link/sub/new.txt","content":"x"})", link},
      {"write_file", R"({"path":"dangle","content":"x"})", link},
      {"write_file", R"({"path":"/etc/velk-test","content":"x"})", out},
      {"edit_file", R"({"path":"out-link/secret.txt","old_text":"secret","new_text":"x"})", link},
      {"edit_file", R"({"path":"dangle","old_text":"a","new_text":"b"})", link},
      {"list_files", R"({"path":"out-link"})", link},
      {"list_files", R"({"path":"dangle"})", link},
      {"grep", R"({"pattern":"secret","path":".."})", out},
      {"grep", R"({"pattern":"secret","path":"src/rel-out"})", link},
      {"grep", R"({"pattern":"x","path":"dangle"})", link},
      // A sibling directory whose name starts with the working directory's.
      {"read_file", R"({"path":"../work-secret/x"})", out},
      {"read_file", R"({"path":")" + sibling + R"("})", out},
      {"write_file", R"({"path":"../work-secret/x","content":"x"})", out},
      {"write_file", R"({"path":")" + sibling + R"(","content":"x"})", out},
      {"edit_file", R"({"path":")" + sibling + R"(","old_text":"sibling","new_text":"x"})", out},
      {"list_files", R"({"path":")" + (base_ / "work-secret").string() + R"("})", out},
      {"grep", R"({"pattern":"sibling","path":"../work-secret"})", out},
  };
  for (const auto& c : cases) {
    auto r = run(c.tool, c.args);
    EXPECT_TRUE(r.IsError) << c.tool << " " << c.args;
    // The reason is checked too, because an error alone could also come from something else, such
    // as a file that is missing.
    EXPECT_NE(r.Output.find(c.why), std::string::npos) << c.args << ": " << r.Output;
  }
  // A tool could report an error and still have touched the disk, so the targets are looked at
  // afterwards, including the directory "sub" and the file that "dangle" points to, which a
  // careless write would create.
  EXPECT_EQ(read(base_ / "outside/secret.txt"), "secret\n");
  EXPECT_EQ(read(base_ / "work-secret/x"), "sibling\n");
  EXPECT_FALSE(fs::exists(base_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(base_ / "outside/sub"));
  EXPECT_FALSE(fs::exists(base_ / "outside/x"));
  // This would appear if the working directory were cut off the front of base/work-secret/x as
  // plain text and the rest, "-secret/x", then used as a path below it.
  EXPECT_FALSE(fs::exists(root_ / "-secret"));
  // A walk from the top lists links without following them.
  EXPECT_EQ(run("grep", R"({"pattern":"secret|sibling"})").Output, "(no matches)\n");
  // The pattern would also match paths below the links if they were entered. The expected order is
  // alphabetical, although out-link was created first.
  auto l = run("list_files", R"({"pattern":"*-link*"})");
  EXPECT_EQ(l.Output, "in-link\nout-link\n");
  // Inside is fine: through links that stay inside, as an absolute path, and to a new file.
  const Case inside[] = {
      {"read_file", R"({"path":"in-link/a.txt"})", "1\tone"},
      {"read_file", R"({"path":"src/chain"})", "1\tone"},
      {"read_file", R"({"path":"src/up/src/a.txt"})", "1\tone"},
      {"read_file", R"({"path":")" + (root_ / "src/a.txt").string() + R"("})", "1\tone"},
      {"write_file", R"({"path":"in-link/new.txt","content":"n"})", "wrote 1 bytes to src/new.txt"},
      {"grep", R"({"pattern":"three","path":"in-link"})", "src/a.txt:4:three"},
      {"list_files", R"({"path":"src/up/in-link"})", "src/a.txt"},
  };
  for (const auto& c : inside) {
    auto r = run(c.tool, c.args);
    EXPECT_FALSE(r.IsError) << c.args << ": " << r.Output;
    // Results name the resolved place, not the way taken: a write to in-link/new.txt is reported
    // as src/new.txt.
    EXPECT_NE(r.Output.find(c.why), std::string::npos) << c.args << ": " << r.Output;
  }
  EXPECT_EQ(read(root_ / "src/new.txt"), "n");
}

TEST_F(ToolsTest, EditNeedsExactlyOneMatch) {
  struct Case {
    const char* oldText;  // as JSON string content
    bool isError;
    const char* says;
  };
  const Case cases[] = {
      {"four", true, "was not found"},
      {"two\\n", true, "occurs 2 times"},
      {"", true, "old_text is empty"},
      {"two\\nthree", false, "replaced 1 occurrence at line 3"},
  };
  for (const auto& c : cases) {
    auto r = run("edit_file", std::string(R"({"path":"src/a.txt","old_text":")") + c.oldText +
                                  R"(","new_text":"2\n3"})");
    EXPECT_EQ(r.IsError, c.isError) << c.oldText << ": " << r.Output;
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << r.Output;
  }
  // The match ended before the final line break, so that one stays behind the new text "2\n3".
  EXPECT_EQ(read(root_ / "src/a.txt"), "one\ntwo\n2\n3\n");
}

TEST_F(ToolsTest, WriteReadListAndGrep) {
  // Neither deep nor deep/er exists yet; the tool has to make them.
  auto w = run("write_file", R"({"path":"deep/er/b.py","content":"x = 1\ny = 2\n"})");
  ASSERT_FALSE(w.IsError) << w.Output;
  EXPECT_EQ(read(root_ / "deep/er/b.py"), "x = 1\ny = 2\n");
  auto r = run("read_file", R"({"path":"src/a.txt","offset":2,"limit":2})");
  EXPECT_EQ(r.Output, "     2\ttwo\n     3\ttwo\n[more lines follow; read on with offset=4]\n");
  fs::create_directories(root_ / ".git");
  // This line matches the grep pattern below, so its absence from the result shows that .git is
  // left out of the walk.
  write(root_ / ".git/config", "two\n");
  auto l = run("list_files", R"({"pattern":"*.py"})");
  EXPECT_EQ(l.Output, "deep/er/b.py\n");
  auto g = run("grep", R"({"pattern":"^t[wh]"})");
  EXPECT_EQ(g.Output, "src/a.txt:2:two\nsrc/a.txt:3:two\nsrc/a.txt:4:three\n");
  // An unclosed parenthesis is no valid regular expression. This, an unknown tool and arguments
  // that are not JSON have to come back as error outcomes.
  EXPECT_TRUE(run("grep", R"({"pattern":"("})").IsError);
  EXPECT_TRUE(run("nope", "{}").IsError);
  EXPECT_TRUE(run("read_file", "not json").IsError);
}

TEST_F(ToolsTest, OutputIsCappedHeadAndTailKept) {
  auto r =
      run("bash", R"({"command":"echo START; yes 0123456789 | head -c 1000000; echo; echo END"})");
  EXPECT_FALSE(r.IsError);
  // The extra 100 bytes leave room for the note that says how much was cut.
  EXPECT_LE(r.Output.size(), maxToolOutputBytes + 100);
  EXPECT_TRUE(r.Output.starts_with("START\n"));
  // The tail has to survive as well as the head, since the end of an output often says how a
  // command went. With exit status 0 no status line follows it.
  EXPECT_TRUE(r.Output.ends_with("END\n"));
  EXPECT_NE(r.Output.find("bytes cut"), std::string::npos);

  auto f = run("bash", R"({"command":"echo oops; exit 3"})");
  EXPECT_TRUE(f.IsError);
  // On failure the output is kept and the exit status is added behind it.
  EXPECT_EQ(f.Output, "oops\n[exit status 3]");
}

TEST_F(ToolsTest, BashTimeLimitAndAbortEndTheGroup) {
  using namespace std::chrono;
  // The call below asks for 50 s. BashMax brings that down to 2 s, which is the number the message
  // must show.
  ToolLimits limits{.BashDefault = seconds(1), .BashMax = seconds(2), .Grace = milliseconds(200)};
  // A shell that ignores SIGTERM, with a child: SIGKILL after the grace ends both.
  // Its tree is ended, not only its process group: a child that left with setsid goes too.
  auto start = steady_clock::now();
  auto r = run(
      "bash",
      R"({"command":"trap '' TERM; echo begun; setsid sleep 100 & echo pid=$!; sleep 100 & wait","timeout_s":50})",
      limits);
  EXPECT_TRUE(r.IsError);
  EXPECT_NE(r.Output.find("begun\n"), std::string::npos);
  EXPECT_NE(r.Output.find("timed out after 2 s"), std::string::npos) << r.Output;
  // Far more than the 2 s limit plus the grace, yet less than the 100 s of the sleeps, so a run
  // that waited for its children would fail here.
  EXPECT_LT(steady_clock::now() - start, seconds(60));
  auto left = numbersAfter(r.Output, "pid");
  // Has to be an ASSERT, because left[0] is read next.
  ASSERT_EQ(left.size(), 1u) << r.Output;
  EXPECT_TRUE(ended(left[0]));

  // run blocks this thread until the command ends, so the abort must come from another one. Both
  // share control_.
  std::thread canceller([this] {
    std::this_thread::sleep_for(milliseconds(300));
    control_->Cancel();
  });
  auto a = run("bash", R"({"command":"sleep 100"})", {.BashDefault = seconds(100)});
  // A std::thread that is destroyed before it was joined ends the whole program.
  canceller.join();
  EXPECT_TRUE(a.IsError);
  EXPECT_NE(a.Output.find("aborted"), std::string::npos) << a.Output;
}

TEST_F(ToolsTest, WhatACommandLeavesRunningEndsWhenItExits) {
  // A "&" child, one that left the session, and one that ignores SIGTERM.
  auto r = run(
      "bash",
      R"({"command":"sleep 100 & echo pid=$!; setsid sleep 100 & echo pid=$!; (trap '' TERM; sleep 100; :) & echo pid=$!; echo started"})",
      {.Grace = 200ms});
  // What was left running does not turn the result into an error: the command itself ended with
  // status 0.
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_NE(r.Output.find("started\n"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("the command left "), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("\"background\": true"), std::string::npos) << r.Output;
  auto pids = numbersAfter(r.Output, "pid");
  ASSERT_EQ(pids.size(), 3u) << r.Output;
  // There is no waiting here, so run may return only after the three processes have ended.
  for (pid_t p : pids)
    EXPECT_TRUE(ended(p)) << p;
}

TEST_F(ToolsTest, BackgroundProcessesRunOnUntilStopped) {
  // Declared before the Tools that gets its address, so it is destroyed after it.
  Background jobs({VELK_AGENT_PROGRAM, 200ms}, base_.string());
  Tools t(root_.string(), {.GuardProgram = VELK_AGENT_PROGRAM}, &jobs);
  auto call = [&](std::string_view name, std::string_view args) {
    return t.Run(name, args, control_);
  };
  auto s = call(
      "bash",
      R"({"command":"echo serving; setsid sleep 100 & echo pid=$!; echo pid=$$; wait","background":true})");
  ASSERT_FALSE(s.IsError) << s.Output;
  EXPECT_NE(s.Output.find("started background process 1"), std::string::npos) << s.Output;
  std::string out;
  // The start returns before the command has printed anything certain, so its output is polled
  // until both numbers are there: the child that left the session and the shell itself. The last
  // text stays in out for the checks below.
  ASSERT_TRUE(velk::testing::WaitFor([&] {
    out = call("processes", R"({"action":"output","id":1})").Output;
    return numbersAfter(out, "pid").size() == 2;
  })) << out;
  EXPECT_NE(out.find("1: running for"), std::string::npos) << out;
  EXPECT_NE(out.find("serving\n"), std::string::npos) << out;
  EXPECT_NE(call("processes", R"({"action":"list"})").Output.find("1: running"), std::string::npos);

  auto stop = call("processes", R"({"action":"stop","id":1})");
  EXPECT_EQ(stop.Output, "process 1 stopped (signal: terminated)");
  // Both must be gone when the stop returns, the setsid child included.
  for (pid_t p : numbersAfter(out, "pid"))
    EXPECT_TRUE(ended(p)) << p;
  EXPECT_NE(call("processes", R"({"action":"list"})").Output.find("1: ended (signal: terminated)"),
            std::string::npos);

  struct Case {
    const char* tool;
    const char* args;
    const char* says;
  };
  // Process 1 has ended by now but is still known, so the "kill" case fails for its action and not
  // for its id. The text "yes" is not taken for the JSON value true.
  const Case refused[] = {
      {"processes", R"({"action":"output","id":7})", "there is no background process 7"},
      {"processes", R"({"action":"stop"})", "needs the process's \"id\""},
      {"processes", R"({"action":"kill","id":1})", "unknown action"},
      {"bash", R"({"command":"true","background":"yes"})", "must be true or false"},
  };
  for (const auto& c : refused) {
    auto r = call(c.tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_NE(r.Output.find(c.says), std::string::npos) << c.args << ": " << r.Output;
  }
  // Without a place for them, background processes are refused.
  auto none = run("bash", R"({"command":"true","background":true})");
  EXPECT_TRUE(none.IsError);
  EXPECT_EQ(none.Output, "background processes are not available here");
}

TEST_F(ToolsTest, ABackgroundOutputFileKeepsItsNewestPart) {
  Background jobs({VELK_AGENT_PROGRAM, 200ms}, base_.string());
  Tools t(root_.string(), {.GuardProgram = VELK_AGENT_PROGRAM}, &jobs);
  auto s = t.Run(
      "bash",
      R"({"command":"echo FIRST; yes 0123456789 | head -c 6000000; echo; echo LAST","background":true})",
      control_);
  ASSERT_FALSE(s.IsError) << s.Output;
  std::string list;
  ASSERT_TRUE(velk::testing::WaitFor([&] {
    list = t.Run("processes", R"({"action":"list"})", control_).Output;
    return list.find("ended (exit status 0)") != std::string::npos;
  })) << list;
  // The path stands between "output: ", which is 8 characters long, and the next " (".
  std::string path = list.substr(list.find("output: ") + 8);
  path = path.substr(0, path.find(" ("));
  std::string file = read(path);
  // The limit holds for the whole file, the note about dropped bytes included.
  EXPECT_LE(file.size(), maxBackgroundLogBytes);
  EXPECT_TRUE(file.starts_with("[... ")) << file.substr(0, 80);
  EXPECT_NE(file.find("earlier bytes of output dropped ...]\n"), std::string::npos);
  EXPECT_EQ(file.find("FIRST"), std::string::npos);
  // 6000000 bytes are 545454 lines of 11 bytes and 6 more, so the last line is cut to "012345".
  // The echo ends that line and LAST follows, which the second form accepts.
  EXPECT_TRUE(file.ends_with("0123456789\n\nLAST\n") || file.ends_with("\nLAST\n"));
  auto tail = t.Run("processes", R"({"action":"output","id":1})", control_).Output;
  EXPECT_TRUE(tail.ends_with("LAST\n"));
  // The 300 bytes are room for what the tool adds around the output, such as the line with the
  // state of the process.
  EXPECT_LE(tail.size(), maxToolOutputBytes + 300);
}

}  // namespace
}  // namespace velk::agent
