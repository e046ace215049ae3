/*
 * Keeps file access below one root directory by resolving paths itself, one component at a time,
 * starting from a descriptor of the root. Locate turns a path into a Place: a descriptor of the
 * directory that holds the target, plus one last name in it. Read, Write and OpenDir then open
 * that name with O_NOFOLLOW, so a link put there after the lookup is not followed. Walk needs a
 * readable directory descriptor, such as OpenDir returns, and gives its visitor a descriptor and
 * name that fit ReadIfSmall. If the root could not be opened, Locate reports it and no Place is
 * made.
 */
#include "agent/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/path.h"

namespace velk::agent {

namespace fs = std::filesystem;

namespace {

// The components of p, empty ones and "." left out.
std::deque<std::string> split(std::string_view p) {
  // ".." is kept, because Locate resolves it against the directories it really entered:
  // "a//./b/../c/" gives a, b, "..", c.
  std::deque<std::string> out;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view c = p.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// The rest of the clean absolute path p below root, compared by whole components ("/a/work" is
// not inside "/a/wo"); nullopt when p is not root or below it.
std::optional<std::string> below(const std::string& p, const std::string& root) {
  fs::path pp(p), rp(root);
  auto [r, q] = std::mismatch(rp.begin(), rp.end(), pp.begin(), pp.end());
  // Every component of root has to be matched. When p equals root the rest is empty, which split
  // turns into no components and Locate into the root itself.
  if (r != rp.end()) return std::nullopt;
  std::string rest;
  for (; q != pp.end(); ++q) {
    if (!rest.empty()) rest.push_back('/');
    rest += q->string();
  }
  return rest;
}

std::string join(const std::vector<std::string>& names, std::string_view last = {}) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back('/');
    out += n;
  }
  if (!last.empty()) {
    if (!out.empty()) out.push_back('/');
    out += last;
  }
  // No names stands for the root itself, written as ".".
  return out.empty() ? "." : out;
}

Result<std::string> readLink(int dir, const std::string& name) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error(ErrnoText(errno)));
  // readlinkat does not report truncation, so a full buffer may hold a cut target and is refused.
  // Refusing an empty one lets Locate call front() on the target.
  if (n == 0 || static_cast<size_t>(n) == sizeof buf) return Fail(Error("unusable link target"));
  return std::string(buf, static_cast<size_t>(n));
}

UniqueFd dupFd(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// size is what fstat reported: bytes appended since then are not read, and a file that shrank
// gives a shorter text, not an error.
Result<std::string> readAll(int fd, size_t size) {
  std::string text(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, text.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error(ErrnoText(errno)));
    if (n == 0) break;  // shrunk meanwhile
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

Workspace::Workspace(const std::string& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  root_ = ec ? CleanPath(root) : canonical.string();
  // O_PATH is enough for the *at calls that start here, and needs no read permission on the
  // directory. The error is kept because a constructor has no result to return it in.
  int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    rootErr_ = errno;
  } else {
    rootFd_.reset(fd);
  }
}

// Resolves path with a work list: the front component is taken off, and a link puts its target's
// components in its place. The last component is only looked up, not opened, so it may be of any
// kind or missing; the latter gives a Place with Exists false, from which Write can create the
// file.
Result<Workspace::Place> Workspace::Locate(std::string_view path, bool makeDirs) const {
  if (rootFd_.get() < 0) {
    return Failf("the working directory {} cannot be opened: {}", root_, ErrnoText(rootErr_));
  }
  const std::string given(path);
  // Set at the first link followed and not cleared, so a later ".." out of the root is reported as
  // the link's doing.
  bool viaLink = false;
  auto refuse = [&]() -> Result<Place> {
    if (viaLink) {
      return Failf("{} leads outside the working directory {} through a symbolic link", given,
                   root_);
    }
    return Failf("{} is outside the working directory {}; paths must stay inside it", given, root_);
  };
  std::deque<std::string> todo;
  if (!given.empty() && given.front() == '/') {
    auto rest = below(CleanPath(given), root_);
    if (!rest) return refuse();
    todo = split(*rest);
  } else {
    todo = split(given);
  }

  // dirs and names grow and shrink together. The root is on neither, so an empty stack means the
  // walk stands at the root.
  std::vector<UniqueFd> dirs;  // the directories entered below the root, innermost last
  std::vector<std::string> names;
  auto cur = [&] { return dirs.empty() ? rootFd_.get() : dirs.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      // Refused even if the path would come back in: with root /a/work, "../work/x" fails at its
      // first component.
      if (dirs.empty()) return refuse();
      // Going back to the directory entered before gives ".." its meaning after a link: with l ->
      // a/b, "l/../x" becomes a, b, "..", x and ends at a/x, not at x.
      dirs.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat st;
    if (::fstatat(cur(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err != ENOENT) return Failf("{}: {}", given, ErrnoText(err));
      // The descriptor is duplicated because dirs closes its own on return, while the Place has to
      // keep one.
      if (last) return Place{dupFd(cur()), c, join(names, c), false};
      if (!makeDirs) return Failf("{}: no such file or directory", given);
      // EEXIST means someone else made it in the meantime; the openat below decides whether it is
      // a usable directory. Directories made here stay even if a later component fails.
      if (::mkdirat(cur(), c.c_str(), 0755) != 0 && errno != EEXIST) {
        return Failf("{}: cannot make its directory {}: {}", given, join(names, c),
                     ErrnoText(errno));
      }
    } else if (S_ISLNK(st.st_mode)) {
      // Counted over the whole path, which also ends cycles such as a link to itself.
      if (++links > maxLinksPerPath) {
        return Failf("{}: more than {} symbolic links on the way", given, maxLinksPerPath);
      }
      auto target = readLink(cur(), c);
      if (!target) return Failf("{}: link {}: {}", given, join(names, c), target.error());
      viaLink = true;
      std::deque<std::string> parts;
      if (target->front() == '/') {
        auto rest = below(CleanPath(*target), root_);
        if (!rest) return refuse();
        // An absolute target starts again from the root's descriptor; a relative one goes on from
        // the directory holding the link, which is still the current one.
        dirs.clear();
        names.clear();
        parts = split(*rest);
      } else {
        parts = split(*target);
      }
      // The target's parts go before what is left: l -> a/b with x still to do gives a, b, x. A
      // link in last place is thus followed too, and one to a missing name yields that name as the
      // place to create.
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    } else if (last) {
      return Place{dupFd(cur()), c, join(names, c), true};
    }
    // The entry may have changed since fstatat, so O_NOFOLLOW keeps a link from being followed
    // unchecked. A regular file in mid-path also gets here, and fails with ENOTDIR.
    int fd = ::openat(cur(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP && ++links <= maxLinksPerPath) {
        todo.push_front(std::move(c));  // became a link meanwhile: look at it again
        continue;
      }
      if (err == ENOTDIR) return Failf("{}: {} is not a directory", given, join(names, c));
      return Failf("{}: {}", given, ErrnoText(err));
    }
    dirs.emplace_back(fd);
    names.push_back(std::move(c));
  }
  // The path ends in a directory reached by "..", ".", or a link to one: the place is that
  // directory itself.
  return Place{dupFd(cur()), ".", join(names), true};
}

Result<std::string> Workspace::Read(const Place& p, uintmax_t limit, std::string_view shown) const {
  if (!p.Exists) return Failf("{}: no such file", shown);
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. Type and size are then taken
  // from the open descriptor, so they describe the very file that is read.
  UniqueFd fd(
      ::openat(p.Dir.get(), p.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return Failf("{}: no such file", shown);
    if (err == ELOOP) return Failf("{} was replaced by a symbolic link; try again", shown);
    return Failf("{}: {}", shown, ErrnoText(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Failf("{}: {}", shown, ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return Failf("{} is a directory", shown);
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", shown);
  auto size = static_cast<uintmax_t>(st.st_size);
  // A file of exactly limit bytes is still read.
  if (size > limit) {
    return Failf("{} is {} bytes, more than the {} this tool handles; use bash (head, sed, tail)",
                 shown, size, limit);
  }
  auto text = readAll(fd.get(), static_cast<size_t>(size));
  if (!text) return Failf("{}: {}", shown, text.error());
  return text;
}

Status Workspace::Write(const Place& p, std::string_view content, std::string_view shown) const {
  // No O_TRUNC: the file is emptied only once fstat has shown it to be a regular one. An existing
  // file is rewritten in place and keeps its mode; 0644, less the umask, applies to a new one.
  // With O_NONBLOCK a FIFO without a reader fails at once instead of blocking.
  UniqueFd fd(::openat(p.Dir.get(), p.Name.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    int err = errno;
    if (err == EISDIR) return Failf("{} is a directory", shown);
    if (err == ELOOP) return Failf("{} was replaced by a symbolic link; try again", shown);
    return Failf("{}: cannot open for writing: {}", shown, ErrnoText(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Failf("{}: {}", shown, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", shown);
  if (::ftruncate(fd.get(), 0) != 0) return Failf("{}: {}", shown, ErrnoText(errno));
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("{}: write failed: {}", shown, ErrnoText(errno));
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts. release() comes
  // first so that UniqueFd does not close the descriptor again.
  if (::close(fd.release()) != 0) return Failf("{}: write failed: {}", shown, ErrnoText(errno));
  return {};
}

Result<UniqueFd> Workspace::OpenDir(const Place& p, std::string_view shown) const {
  // O_RDONLY, since the O_PATH descriptors Locate works with cannot list entries. The name "."
  // reopens the directory itself.
  UniqueFd fd(
      ::openat(p.Dir.get(), p.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Failf("{}: {}", shown, ErrnoText(errno));
  return fd;
}

std::optional<std::string> Workspace::ReadIfSmall(int dir, const std::string& name,
                                                  uintmax_t limit) {
  // Every failure gives the same nullopt, so a caller going through many files can just skip this
  // one.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uintmax_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  auto text = readAll(fd.get(), static_cast<size_t>(st.st_size));
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

// Visits a tree depth first, a directory before its contents and siblings in byte order of their
// names. The counters are shared by all levels of the recursion.
struct Walker {
  size_t maxEntries;
  const Workspace::Visit& visit;
  size_t seen = 0;       // entries visited
  size_t pending = 0;    // entries read, not yet visited: together never more than maxEntries
  bool stopped = false;  // by the visitor
  bool full = false;     // by maxEntries

  void dir(int fd, const std::string& rel, int depth) {
    // closedir will close the descriptor it was given, so the stream gets a duplicate and the
    // caller keeps fd. Both share one read position, so fd should be freshly opened.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0) return;
    DIR* d = ::fdopendir(own.get());
    if (!d) return;
    own.release();
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || n == ".git") continue;
      // Entries waiting in outer levels count too. With maxEntries 10 and 6 names at the top, the
      // first directory visited leaves seen 1 and pending 5, so it may add 4. full is set only
      // when a further entry turns up, and those already read are still visited.
      if (seen + pending + entries.size() >= maxEntries) {
        full = true;
        break;
      }
      entries.push_back({std::string(n), e->d_type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    pending += entries.size();
    size_t left = entries.size();
    int dfd = ::dirfd(d);
    for (auto& e : entries) {
      if (stopped) break;
      ++seen;
      --pending;
      --left;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // DT_LNK here just means neither directory nor regular file. If fstatat fails, the type
          // stays unknown and the visitor is told the same.
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
      }
      std::string childRel = rel == "." ? e.name : rel + "/" + e.name;
      // dfd is closed when this directory is done, so the visitor may use it only during the call.
      if (!visit(childRel, type == DT_DIR, type == DT_REG, dfd, e.name)) {
        stopped = true;
        break;
      }
      // Each level keeps descriptors open while its children are walked, so the depth limit bounds
      // them as well. A directory at the limit is visited but not entered, and one that cannot be
      // opened is passed over; neither sets full.
      if (type == DT_DIR && depth < maxWalkDepth) {
        UniqueFd child(
            ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() >= 0) dir(child.get(), childRel, depth + 1);
      }
    }
    pending -= left;  // not visited: the visitor stopped
    ::closedir(d);
  }
};

}  // namespace

// False only when maxEntries cut the walk short; a stop by the visitor still returns true.
bool Workspace::Walk(int dir, const std::string& rel, size_t maxEntries, const Visit& visit) const {
  Walker w{maxEntries, visit};
  w.dir(dir, rel, 0);
  return !w.full;
}

}  // namespace velk::agent
