/*
 * Closes descriptors as they are replaced and creates directory paths from the outermost missing
 * parent inwards, one recursive call per level.
 */
#include "common/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  // Repeated and trailing slashes are skipped: for "/a/b//" end is 3, slash 2 and parentEnd 1, so
  // the recursion gets "/a".
  size_t end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      size_t parentEnd = dir.find_last_not_of('/', slash);
      if (parentEnd != std::string::npos) {
        auto parent = MkdirAll(dir.substr(0, parentEnd + 1), mode);
        if (!parent) return parent;
      }
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile; only a directory will do.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: {}", dir, ErrnoText(err));
  }
  return {};
}

}  // namespace velk
