// The working directory the file tools are confined to, held open as a descriptor.
//
// Every path is resolved one component at a time from that descriptor: each directory is opened
// with O_NOFOLLOW, each symbolic link met on the way is read and its target resolved by the same
// rules (a relative target from where the link is, an absolute one only when it names a place
// inside the root), and ".." never climbs above the root. Files are then opened by name from the
// descriptor of the directory that holds them, again with O_NOFOLLOW, so nothing can swap a link
// in between the check and the use, and a dangling link cannot make a file appear outside.
//
// Links that stay inside the root are followed (a repository may link README to docs/README.md);
// a link that leads out is refused with a message saying so.
//
// Not thread-safe as a whole, but every call is independent: a model run's thread uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"

namespace velk::agent {

// Links expanded in one path at most (Linux's own limit).
inline constexpr int maxLinksPerPath = 40;
// Levels below the start that a walk descends (each holds a descriptor open).
inline constexpr int maxWalkDepth = 128;

class Workspace {
 public:
  // root: the working directory, made canonical. A root that cannot be opened makes every
  // later call fail with a message naming it.
  explicit Workspace(const std::string& root);

  // Where a path leads: the directory that holds it (a descriptor of its own), the name in
  // that directory ("." for the root itself), its path from the root for messages ("." for the
  // root) and whether it exists. makeDirs creates missing directories on the way (write_file).
  struct Place {
    UniqueFd Dir;
    std::string Name;
    std::string Rel;
    bool Exists = false;
  };
  Result<Place> Locate(std::string_view path, bool makeDirs = false) const;

  // The whole regular file at p, at most limit bytes (more is an error naming the tool's way out).
  Result<std::string> Read(const Place& p, uintmax_t limit, std::string_view shown) const;
  // Creates or replaces the regular file at p with content.
  Status Write(const Place& p, std::string_view content, std::string_view shown) const;
  // Opens p as a directory for reading, or gives ENOTDIR's message when it is something else.
  Result<UniqueFd> OpenDir(const Place& p, std::string_view shown) const;

  // Every entry below dir (rel: dir's path from the root), depth first, links not followed,
  // ".git" left out; visit(rel, isDir, isRegular, parentFd, name) returns false to stop. Stops by
  // itself after maxEntries entries and gives false then.
  using Visit = std::function<bool(const std::string& rel, bool isDir, bool isRegular, int parentFd,
                                   const std::string& name)>;
  bool Walk(int dir, const std::string& rel, size_t maxEntries, const Visit& visit) const;

  // Reads the regular file name in dir, at most limit bytes; nullopt for anything else or a
  // larger file (the caller skips it).
  static std::optional<std::string> ReadIfSmall(int dir, const std::string& name, uintmax_t limit);

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
  UniqueFd rootFd_;
  int rootErr_ = 0;
};

}  // namespace velk::agent
