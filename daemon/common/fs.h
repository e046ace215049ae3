// Owned file descriptors and directory creation.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "common/error.h"

namespace velk {

// An owned file descriptor, closed on destruction; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// mkdir -p: dir and its missing parents, with mode (the umask applies). A directory that exists,
// or that another process makes meanwhile, is fine. Fails with "mkdir <dir>: <reason>", dir the
// first one that could not be made.
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

}  // namespace velk
