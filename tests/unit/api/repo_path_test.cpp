#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"

namespace velk {
namespace {

TEST(RepoPath, Cases) {
  struct Case {
    std::string repo;
    bool valid;
  } cases[] = {
      {"team/app", true},
      {"team/sub/app", true},
      {"A-z_0.9/x.y-z_", true},
      {"./..", true},  // dots are plain characters; the checkout name is checked apart
      {"a", false},
      {"", false},
      {"/", false},
      {"/a/b", false},
      {"a/b/", false},
      {"a//b", false},
      {"a/ b", false},
      {" a/b", false},
      {"a/b\n", false},
      {"a/b\t", false},
      {"a\\b", false},
      {"a/b:c", false},
      {"caf\xc3\xa9/app", false},
      {std::string("a/b\0c", 5), false},
      {"a/" + std::string(40000, 'b'), true},
      {std::string(40000, 'a') + "/", false},
      {std::string(20000, '/'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validRepoPath(c.repo), c.valid) << c.repo.substr(0, 40);
}

// Every text of up to five characters over an alphabet that covers each class of the pattern
// gets the pattern's own answer.
TEST(RepoPath, SameAsThePattern) {
  const std::regex pattern("^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+$");
  const std::string alphabet = "aZ9./ \n\xc3";
  std::string text;
  size_t checked = 0;
  auto visit = [&](auto&& self, size_t left) -> void {
    bool want = std::regex_match(text, pattern);
    ASSERT_EQ(validRepoPath(text), want) << text;
    ++checked;
    if (left == 0) return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self, left - 1);
      text.pop_back();
    }
  };
  visit(visit, 5);
  EXPECT_EQ(checked, 37449u);  // 8^0 + ... + 8^5
}

}  // namespace
}  // namespace velk
