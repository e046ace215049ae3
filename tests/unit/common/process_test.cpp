#include "common/process.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace velk {
namespace {

namespace fs = std::filesystem;

Output mustRun(const Command& cmd) {
  auto out = RunCommand(cmd);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : Output{};
}

Command sh(std::string script) {
  return {.Args = {"sh", "-c", std::move(script)}};
}

// True once the process is gone or a zombie (whoever reaps orphans may take a moment).
bool deadOrZombie(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval, not a wait
  }
  return cond();
}

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, BothStreamsShareOneBufferInOrder) {
  Output out = mustRun(sh("echo out1; echo err1 >&2; printf out2; echo err2 >&2; echo out3"));
  EXPECT_EQ(out.Text, "out1\nerr1\nout2err2\nout3\n");
  EXPECT_TRUE(out.Exit.Success());
}

TEST(Process, CollectsMegabytesFromBothStreams) {
  // Far beyond a pipe's buffer on each stream: a reader that waited for the exit first, or read
  // one stream at a time, would hang here.
  Output out = mustRun(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end"));
  EXPECT_EQ(out.Text.size(), 5000004u);
  EXPECT_EQ(out.Text.substr(out.Text.size() - 4), "end\n");
  EXPECT_TRUE(out.Exit.Success());
}

TEST(Process, ReportsExitStatusAndSignal) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output out = mustRun(sh(c.script));
    EXPECT_EQ(out.Exit.Code, c.code);
    EXPECT_EQ(out.Exit.Signal, c.signal);
    EXPECT_EQ(out.Exit.String(), c.text);
    auto st = out.Exit.AsStatus();
    EXPECT_EQ(st.has_value(), c.code == 0 && c.signal == 0);
    if (!st) {
      EXPECT_EQ(st.error().message(), c.text);
    }
  }
}

TEST(Process, LeaksNoDescriptorIntoTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  struct stat st;
  ASSERT_EQ(::fstat(fds[0], &st), 0);
  std::string ours = fmt::format("pipe:[{}]", st.st_ino);

  Output out = mustRun({.Args = {"ls", "-l", "/proc/self/fd"}});
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(out.Text.find(ours), std::string::npos) << out.Text;
  EXPECT_NE(out.Text.find("0 -> /dev/null"), std::string::npos) << out.Text;
  // 0, 1 and 2, plus the one ls opens to list the directory.
  int entries = 0;
  for (size_t pos = 0; (pos = out.Text.find(" -> ", pos)) != std::string::npos; ++pos)
    ++entries;
  EXPECT_EQ(entries, 4) << out.Text;
}

TEST(Process, FeedsStandardInput) {
  EXPECT_EQ(mustRun({.Args = {"cat"}}).Text, "");  // /dev/null: ends at once
  EXPECT_EQ(mustRun({.Args = {"cat"}, .Stdin = "hello\nworld"}).Text, "hello\nworld");
  // More than a pipe holds, to a child that prints before it has read it all.
  std::string big(3 << 20, 'x');
  Output out = mustRun({.Args = {"cat"}, .Stdin = big});
  EXPECT_EQ(out.Text.size(), big.size());
  EXPECT_EQ(out.Text, big);
}

TEST(Process, RunsWithinATimeLimit) {
  auto quick = RunCommand(sh("echo fine"), std::chrono::seconds(60));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->TimedOut);
  EXPECT_EQ(quick->Text, "fine\n");
  // A child that would run for ever, with a grandchild that holds the output open: the whole
  // group goes at the limit.
  Command forever = sh("echo started; sleep 1000 & wait");
  forever.OwnProcessGroup = true;
  auto cut = RunCommand(forever, std::chrono::milliseconds(200));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->TimedOut);
  EXPECT_EQ(cut->Exit.Signal, SIGKILL);
  EXPECT_EQ(cut->Text, "started\n");
}

TEST(Process, StreamsInputThroughAPipe) {
  // cat answers as it reads: more than two pipes' worth in and out at once, written on one thread
  // and read on another, as the git route does.
  auto p = Process::Start({.Args = {"cat"}, .InputPipe = true});
  ASSERT_TRUE(p) << p.error().message();
  std::string part(1 << 20, 'y');
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(p->Write(part));
    p->CloseInput();
    auto late = p->Write("late");
    EXPECT_TRUE(!late && late.error().Is(errInputClosed()));
  });
  size_t got = 0;
  while (true) {
    auto chunk = p->Read();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    got += chunk->size();
  }
  writer.join();
  EXPECT_EQ(got, 3 * part.size());
  EXPECT_TRUE(p->Wait().Success());
}

TEST(Process, WriteToAChildThatStoppedReadingFails) {
  // SIGPIPE is not ignored in this test binary: a write that raised it would end the test.
  auto p =
      Process::Start({.Args = {"sh", "-c", "head -c 3 >/dev/null; echo done"}, .InputPipe = true});
  ASSERT_TRUE(p);
  std::string big(1 << 20, 'z');
  Status st;
  for (int i = 0; i < 64 && st; ++i)
    st = p->Write(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errInputClosed())) << st.error().message();
  EXPECT_EQ(*p->Read(), "done\n");
  EXPECT_TRUE(p->Wait().Success());
}

TEST(Process, KeepsErrorsApartAndTheirTail) {
  // Far more on standard error than a pipe holds, before and after the output: read apart, the
  // output stays data and the child never waits on its errors.
  auto p = Process::Start({.Args = {"sh", "-c",
                                    "head -c 200000 /dev/zero | tr '\\0' e >&2; printf data; "
                                    "head -c 200000 /dev/zero | tr '\\0' f >&2; echo last >&2"},
                           .SeparateErrors = true});
  ASSERT_TRUE(p);
  std::string out;
  while (true) {
    auto chunk = p->Read();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    out += *chunk;
  }
  EXPECT_EQ(out, "data");
  EXPECT_TRUE(p->Wait().Success());
  std::string tail = p->ErrorTail();
  ASSERT_EQ(tail.size(), Process::maxErrorTail);
  EXPECT_EQ(tail.substr(tail.size() - 6), "flast\n");
  EXPECT_EQ(tail.find('e'), std::string::npos);
}

TEST(Process, ProgramNotFound) {
  auto out = RunCommand({.Args = {"velk-no-such-program"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "exec: \"velk-no-such-program\": executable file not found in $PATH");
  auto path = RunCommand({.Args = {"/nonexistent/velk-prog"}});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "start /nonexistent/velk-prog: No such file or directory");
  auto none = RunCommand({});
  EXPECT_FALSE(none);
}

TEST(Process, RunsInTheGivenDirectory) {
  fs::path dir = fs::canonical(fs::temp_directory_path());
  EXPECT_EQ(mustRun({.Args = {"pwd"}, .Dir = dir.string()}).Text, dir.string() + "\n");
  EXPECT_EQ(mustRun({.Args = {"pwd"}}).Text, fs::current_path().string() + "\n");

  auto missing = RunCommand({.Args = {"pwd"}, .Dir = "/nonexistent/velk-dir"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir /nonexistent/velk-dir: No such file or directory");
}

TEST(Process, EnvironmentIsTheDaemonsPlusOverrides) {
  ::setenv("VELK_PROC_KEPT", "kept", 1);
  ::setenv("VELK_PROC_OVER", "old", 1);
  Output out = mustRun({.Args = {"sh", "-c",
                                 "echo \"$VELK_PROC_KEPT $VELK_PROC_OVER $VELK_PROC_NEW\"; "
                                 "env | grep -c '^VELK_PROC_OVER='"},
                        .Env = {{"VELK_PROC_OVER", "new"}, {"VELK_PROC_NEW", "a=b c"}}});
  EXPECT_EQ(out.Text, "kept new a=b c\n1\n");
  ::unsetenv("VELK_PROC_KEPT");
  ::unsetenv("VELK_PROC_OVER");
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // A daemon ignores SIGPIPE and may block signals; a child inheriting either would outlive
  // the reader of its output and shrug off the daemon's signals.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  Output out = mustRun({.Args = {"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);

  // Bit n-1 stands for signal n. Only the C library's own real-time signals (32 and 33) may be
  // ignored: posix_spawn keeps them so between the clone and the exec.
  auto mask = [&](std::string_view key) {
    auto pos = out.Text.find(key);
    EXPECT_NE(pos, std::string::npos) << out.Text;
    return pos == std::string::npos ? ~0ull
                                    : std::stoull(out.Text.substr(pos + key.size()), nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn:\t") & ((1ull << 31) - 1), 0u) << out.Text;
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << out.Text;
}

TEST(Process, StreamsOutputAndKillsTheWholeGroup) {
  // The shell starts a background child that keeps the output open: only a signal to the whole
  // group ends it, and only then does Read see the end of the output.
  auto p =
      Process::Start({.Args = {"sh", "-c", "sleep 1000 & echo $!; wait"}, .OwnProcessGroup = true});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid());

  std::string first;
  while (first.find('\n') == std::string::npos) {
    auto chunk = p->Read();
    ASSERT_TRUE(chunk);
    ASSERT_FALSE(chunk->empty()) << "output ended early: " << first;
    first += *chunk;
  }
  pid_t grandchild = std::stoi(first);
  EXPECT_EQ(::getpgid(grandchild), p->Pid());

  std::thread killer([&] { EXPECT_TRUE(p->Signal(SIGTERM)); });
  while (true) {
    auto chunk = p->Read();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
  }
  killer.join();
  ExitStatus st = p->Wait();
  EXPECT_EQ(st.Signal, SIGTERM);
  EXPECT_TRUE(reaped(p->Pid()));
  EXPECT_TRUE(waitUntil([&] { return deadOrZombie(grandchild); }, std::chrono::seconds(30)));
  // After Wait the identifiers are no longer ours: signalling does nothing.
  EXPECT_TRUE(p->Signal(SIGKILL));
  EXPECT_EQ(p->Wait().Signal, SIGTERM);
}

TEST(Process, WithoutOwnGroupSharesTheDaemons) {
  auto p = Process::Start({.Args = {"sleep", "1000"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(::getpgid(p->Pid()), ::getpgrp());
  ASSERT_TRUE(p->Signal(SIGKILL));
  EXPECT_EQ(p->Wait().Signal, SIGKILL);
}

TEST(Process, LeavesNoZombie) {
  pid_t pid;
  {
    auto p = Process::Start({.Args = {"sleep", "1000"}, .OwnProcessGroup = true});
    ASSERT_TRUE(p);
    pid = p->Pid();
    Process moved = std::move(*p);  // the moved-from one owns nothing
  }                                 // dropped without Wait: killed and reaped
  EXPECT_TRUE(reaped(pid));

  auto done = Process::Start({.Args = {"true"}});
  ASSERT_TRUE(done);
  while (!done->Read()->empty()) {
  }
  EXPECT_TRUE(done->Wait().Success());
  EXPECT_TRUE(reaped(done->Pid()));
}

}  // namespace
}  // namespace velk
