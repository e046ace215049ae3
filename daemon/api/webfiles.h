// Internals of the web UI file server (api/web.cpp), apart so that tests reach them: paths below
// the served directory, the built-in tree, and the file access that runs on the blocking pool.
// The HTTP rules it applies (media types, dates, ranges, conditions) are in common/http_rules.h.
//
// openFile and lookupInDir touch the file system and may block: call them through RunBlocking.
// The rest are pure functions, the tree and the two serving coroutines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/http.h"
#include "common/http_rules.h"
#include "common/path.h"

namespace velk::detail {

// One file of the built-in tree. name is its path below the tree's root ("assets/app.js").
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The files compiled in from daemon/webdist, sorted by name. Generated at build time
// (cmake/embed.cmake); the data lives for the whole process.
std::span<const EmbeddedFile> embeddedWebFiles();

// ---- paths

// The file server cleans paths by CleanPath (common/path.h).
inline std::string cleanFilePath(std::string_view p) {
  return CleanPath(p);
}

// The last element of p once trailing "/" are removed: "." for "", "/" for slashes only.
std::string baseName(std::string_view p);

// True when path is dir or lies below it; both already cleaned.
bool withinDir(std::string_view dir, std::string_view path);

// The file that a request path names in directory mode: dir (cleaned) joined with the request
// path made rooted and cleaned. nullopt when that would lie outside dir.
std::optional<std::string> fileInDir(std::string_view dir, std::string_view requestPath);

// A path segment for a Location header: bytes outside the characters a segment may hold as they
// are, percent-encoded, so the redirect names the same resource.
std::string escapeSegment(std::string_view segment);

// ---- the HTTP rules, by the names the file server's tests use

using http::Preconditions;
using http::RangeAnswer;
inline std::string_view contentTypeByExtension(std::string_view name) {
  return http::ContentTypeByExtension(name);
}
inline std::string formatHttpDate(int64_t unixSeconds) {
  return http::FormatHttpDate(unixSeconds);
}
inline std::optional<int64_t> parseHttpDate(std::string_view s) {
  return http::ParseHttpDate(s);
}
inline RangeAnswer resolveRange(std::string_view header, uint64_t size) {
  return http::ResolveRange(header, size);
}
inline Preconditions checkPreconditions(const http::Request& r, std::optional<int64_t> mtime) {
  return http::CheckPreconditions(r, mtime);
}

// ---- serving

// Bytes read from the front of a file whose type is sniffed.
constexpr size_t sniffBytes = 512;

// A file about to be served.
struct Content {
  std::string_view name;  // its file name, for the type
  uint64_t size = 0;
  std::optional<int64_t> mtime;  // Unix seconds; none for built-in files
  std::string_view head;         // its first bytes (up to sniffBytes), when the type is sniffed
};

// Answers r with c: "Last-Modified", the conditions (304, 412), "Content-Type", the range (206,
// 416), "Accept-Ranges", then body(offset, length) for the bytes to send. body is called once
// for every 200 and 206, HEAD included (the writer drops the bytes but keeps their length).
void serveContent(http::ResponseWriter& w, const http::Request& r, const Content& c,
                  const std::function<void(uint64_t offset, uint64_t length)>& body);

// The plain-text reply to a file that could not be opened, by errno: 404 "404 page not found"
// when it does not exist, 403 "403 Forbidden" without permission, else 500.
void openError(http::ResponseWriter& w, int err);

// 301 to target (relative to the request's URL), the request's query appended after "?".
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target);

// ---- the built-in tree

// True for a name of the tree: unrooted, "/"-separated, no empty, "." or ".." element; "."
// alone names the root.
bool validTreePath(std::string_view name);

// The built-in files and the directories they imply. Built once; read-only afterwards, so any
// thread may look up.
class WebTree {
 public:
  explicit WebTree(std::span<const EmbeddedFile> files);

  enum class Kind { None, File, Directory };
  struct Entry {
    Kind kind = Kind::None;
    const EmbeddedFile* file = nullptr;  // File only
  };
  // None for a name that is not valid (validTreePath) or not in the tree.
  Entry Lookup(std::string_view name) const;

 private:
  std::map<std::string_view, const EmbeddedFile*, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;  // every directory but the root
};

// ---- directory mode (blocking)

struct OpenedFile {
  UniqueFd fd;
  int err = 0;  // errno when opening failed; then nothing else is set
  bool directory = false;
  bool regular = false;
  uint64_t size = 0;
  std::optional<int64_t> mtime;
  std::string head;  // the first sniffBytes at most, when asked for
};

// Opens path for reading, following symbolic links, and describes it. Special files are opened
// without waiting (a FIFO with no writer would otherwise hold the thread) and reported as not
// regular. Blocks.
OpenedFile openFile(const std::string& path, bool readHead);

// Directory mode's choice for one request: full (from fileInDir) when it is an existing file
// that is not a directory, else index (the directory's index.html) as the fallback. A path
// holding a NUL byte names no file. Blocks.
struct DirChoice {
  bool fallback = false;  // index.html is served in place of full
  OpenedFile file;
};
DirChoice lookupInDir(const std::string& full, const std::string& index);

// ---- the two modes

// Coroutines on the request's strand, one per request; they keep no state of their own.

// Directory mode over dir (cleaned): the file the path names, else dir's index.html under the
// request's URL. Every look at the disk runs on the blocking pool.
http::awaitable<void> serveDirectory(http::ResponseWriter& w, http::Request& r,
                                     std::shared_ptr<const std::string> dir);

// Built-in mode over tree: the entry the path names (a directory without its trailing "/" is
// redirected to it), else the tree's index.html under the request's URL.
http::awaitable<void> serveBuiltin(http::ResponseWriter& w, http::Request& r,
                                   std::shared_ptr<const WebTree> tree);

}  // namespace velk::detail
