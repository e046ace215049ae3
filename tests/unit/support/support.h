// Helpers shared by the unit tests: temporary folders, waiting on a condition, whole files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velk::testing {

// A fresh folder under the system's temporary directory, removed with all it holds when the
// object goes. Throws std::runtime_error when the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of name (which may hold slashes) inside the folder.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Polls cond until it holds; false when limit passed first. The default is generous: tests run
// on loaded machines under sanitizers, and a limit only turns a hang into a failure.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

// Writes content to path (making its folders) and gives it mode.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
// The whole content of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace velk::testing
