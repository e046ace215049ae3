/*
 * Puts tests on real files in throwaway folders and bounds their waits. TempDir's slash operator
 * yields plain strings that WriteFile and ReadFile accept. What they point to goes when the
 * TempDir does.
 */
#include "unit/support/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velk::testing {

namespace fs = std::filesystem;

// How often WaitFor looks: a polling interval, not synchronisation.
constexpr auto waitForPoll = std::chrono::milliseconds(5);

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so path_ is taken from tmpl only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports filesystem failures without throwing from the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // cond runs before the clock is read, so even a zero limit tests it once.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(waitForPoll);
  }
  return true;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes the stream before chmod, so a new file can end up read-only, say
    // 0444.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty file sets failbit on s, yet str() still returns an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace velk::testing
