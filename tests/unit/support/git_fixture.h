// What the tests that run real git share: git cut off from the developer's and the machine's
// configuration, and git commands that must succeed. Header-only: for test binaries that link
// GoogleTest and velk_common.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "unit/support/support.h"

namespace velk::testing {

// Runs git and insists that it succeeds; gives its output.
inline std::string Git(const std::vector<std::string>& args, const std::string& dir = "") {
  Command cmd{.Args = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"},
              .Dir = dir};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  auto out = RunCommand(cmd);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return "";
  }
  EXPECT_TRUE(out->Exit.Success())
      << "git " << fmt::format("{}", fmt::join(args, " ")) << ": " << out->Text;
  return out->Text;
}

// s without the line breaks and blanks at its end.
inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// git must see neither the developer's configuration nor anything else of the machine's.
// Register once per test binary: AddGlobalTestEnvironment(new IsolatedGit).
class IsolatedGit : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_COUNT", "GIT_ASKPASS",
                          "SSH_ASKPASS", "GIT_TRACE", "GIT_TRACE_CURL", "GIT_CURL_VERBOSE"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

}  // namespace velk::testing
