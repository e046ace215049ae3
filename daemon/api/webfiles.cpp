/*
 * Serves the UI's files over HTTP, from a directory on disk or from a tree held in memory. Both
 * modes map the request path to a file, fall back to index.html when it names none, and end in
 * serveContent, which settles preconditions, content type and ranges before it asks a callback for
 * the bytes. Disk work (stat, open, reading the head) happens in lookupInDir on the blocking pool;
 * the open descriptor then travels in OpenedFile to the response. Path checks are purely textual
 * and expect cleaned paths.
 */
#include "api/webfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/text.h"

namespace velk::detail {

// ---- paths

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  // "/a/b/" becomes "/a/b" and yields "b"; stopping at one character leaves "///" as "/", which
  // the next test returns whole.
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool withinDir(std::string_view dir, std::string_view path) {
  if (dir == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  // The byte after the prefix must be a slash: "/srv/web" holds "/srv/web/a" but not "/srv/webby".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::optional<std::string> fileInDir(std::string_view dir, std::string_view requestPath) {
  // The request path is cleaned as an absolute path of its own before the directory goes in front,
  // and the joined result is checked again. Symbolic links play no part in this.
  std::string cleaned = CleanPath("/" + std::string(requestPath));
  std::string full = CleanPath(std::string(dir) + cleaned);
  if (!withinDir(dir, full)) return std::nullopt;
  return full;
}

std::string escapeSegment(std::string_view segment) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@";
  std::string out;
  // Works byte by byte, so "a b%" gives "a%20b%25" and a multi-byte UTF-8 character gives one
  // escape per byte. The unsigned type matters: std::isalnum is undefined for negative values.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- serving

void serveContent(http::ResponseWriter& w, const http::Request& r, const Content& c,
                  const std::function<void(uint64_t offset, uint64_t length)>& body) {
  // Set before the preconditions are checked so that a 304 carries the date too. The 416 branch
  // removes it again, because its body is an error text and not the file.
  if (c.mtime) w.header().Set("Last-Modified", http::FormatHttpDate(*c.mtime));
  Preconditions pre = http::CheckPreconditions(r, c.mtime);
  if (pre.outcome == Preconditions::NotModified) {
    w.WriteHeader(304);
    return;
  }
  if (pre.outcome == Preconditions::Failed) {
    w.WriteHeader(412);
    return;
  }

  std::string_view type = http::ContentTypeByExtension(c.name);
  // The head is consulted only when the extension gives no type; lookupInDir relies on this to
  // skip reading it.
  w.header().Set("Content-Type",
                 type.empty() ? http::DetectContentType(c.head) : std::string(type));

  RangeAnswer range;
  if (pre.useRange) range = http::ResolveRange(r.header.Get("Range").value_or(""), c.size);
  if (range.kind == RangeAnswer::Unsatisfiable) {
    w.header().Del("Last-Modified");
    w.header().Set("Content-Range", fmt::format("bytes */{}", c.size));
    http::TextError(w, "416 Requested Range Not Satisfiable", 416);
    return;
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Partial) {
    // The last position is inclusive: start 100 and length 50 of 1000 bytes give "bytes
    // 100-149/1000".
    w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                range.start + range.length - 1, c.size));
    w.WriteHeader(206);
    body(range.start, range.length);
    return;
  }
  w.WriteHeader(200);
  body(0, c.size);
}

void openError(http::ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      http::TextError(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      http::TextError(w, "403 Forbidden", 403);
      return;
    default:
      http::TextError(w, "500 Internal Server Error", 500);
  }
}

// The targets passed in are relative to the request's URL: "./" on "/a/index.html" leads to "/a/".
// The query is carried over.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  http::Redirect(w, r, target, 301);
}

// ---- the built-in tree

bool validTreePath(std::string_view name) {
  if (name == ".") return true;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // Rejects the empty name, leading, trailing and doubled slashes: "app/" splits into "app" and
    // "", and the empty element fails.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

WebTree::WebTree(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) {
    files_.emplace(f.name, &f);
    for (size_t slash = f.name.find('/'); slash != std::string_view::npos;
         slash = f.name.find('/', slash + 1)) {
      dirs_.emplace(f.name.substr(0, slash));
    }
  }
}

WebTree::Entry WebTree::Lookup(std::string_view name) const {
  if (!validTreePath(name)) return {};
  if (name == ".") return {Kind::Directory};
  if (auto it = files_.find(name); it != files_.end()) return {Kind::File, it->second};
  if (dirs_.contains(name)) return {Kind::Directory};
  return {};
}

// ---- directory mode

OpenedFile openFile(const std::string& path, bool readHead) {
  OpenedFile f;
  // The system call would stop at the NUL and open whatever the shortened path names.
  if (path.find('\0') != std::string::npos) {
    f.err = ENOENT;
    return f;
  }
  // Without O_NONBLOCK, opening a FIFO that has no writer would hold the pool thread until one
  // appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.err = errno;
    return f;
  }
  UniqueFd owned(fd);
  struct stat st {};
  // Asking the descriptor, not the path, makes type and size those of the file actually opened,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    f.err = errno;
    return f;
  }
  f.fd = std::move(owned);
  f.directory = S_ISDIR(st.st_mode);
  f.regular = S_ISREG(st.st_mode);
  f.size = static_cast<uint64_t>(st.st_size);
  // A file dated at the epoch (as reproducible build trees are) carries no real date.
  if (st.st_mtim.tv_sec != 0) f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (readHead && f.regular) {
    f.head.resize(sniffBytes);
    ssize_t n = ::pread(fd, f.head.data(), f.head.size(), 0);
    // A failed read is no error here: the head is just empty.
    f.head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return f;
}

DirChoice lookupInDir(const std::string& full, const std::string& index) {
  DirChoice choice;
  struct stat st {};
  // The order counts: the NUL test keeps stat from seeing a cut path, and st is read only after
  // stat succeeded. The file can still vanish before openFile, which then reports the error.
  choice.fallback =
      full.find('\0') != std::string::npos || ::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
  const std::string& target = choice.fallback ? index : full;
  choice.file = openFile(target, http::ContentTypeByExtension(target).empty());
  return choice;
}

// ---- the two modes

namespace {

constexpr std::string_view indexName = "index.html";

// Served files live under their directory; a request for ".../index.html" is sent to the
// directory itself, whichever mode and whether or not the file exists.
bool namesIndexFile(const http::Request& r) {
  return r.path.ends_with("/index.html");
}

void serveOpened(http::ResponseWriter& w, const http::Request& r, OpenedFile f,
                 std::string_view name) {
  // Must come first, since the other fields are filled in only when opening succeeded.
  if (f.err != 0) {
    openError(w, f.err);
    return;
  }
  if (f.directory) {
    // Only when the disk changed under us, or index.html is a directory: nothing to serve.
    http::TextError(w, "404 page not found", 404);
    return;
  }
  if (!f.regular) {
    // FIFOs, sockets and devices have no content that could be served as a file.
    http::TextError(w, "403 Forbidden", 403);
    return;
  }
  Content c{.name = name, .size = f.size, .mtime = f.mtime, .head = f.head};
  serveContent(w, r, c, [&](uint64_t offset, uint64_t length) {
    // Gives up the descriptor. serveContent calls this at most once, and not for 304, 412 or 416,
    // where f keeps it.
    w.SendFile(f.fd.release(), offset, length);
  });
}

void serveEmbedded(http::ResponseWriter& w, const http::Request& r, const EmbeddedFile& f) {
  std::string_view data = f.data;
  // No mtime is given, so built-in files are sent without Last-Modified.
  Content c{.name = f.name, .size = data.size(), .head = data.substr(0, sniffBytes)};
  serveContent(w, r, c,
               [&](uint64_t offset, uint64_t length) { w.Write(data.substr(offset, length)); });
}

}  // namespace

http::awaitable<void> serveDirectory(http::ResponseWriter& w, http::Request& r,
                                     std::shared_ptr<const std::string> dir) {
  if (namesIndexFile(r)) {
    localRedirect(w, r, "./");
    co_return;
  }
  auto full = fileInDir(*dir, r.path);
  if (!full) {
    http::TextError(w, "404 page not found", 404);
    co_return;
  }
  std::string index = CleanPath(*dir + "/" + std::string(indexName));
  // Capturing by reference works because the coroutine, whose frame holds full and index, stays
  // suspended until the lookup is done.
  DirChoice choice = co_await RunBlocking([&] { return lookupInDir(*full, index); });
  if (choice.fallback) {
    serveOpened(w, r, std::move(choice.file), indexName);
    co_return;
  }
  // A file asked for as a directory ("/app.js/") is sent to its own name.
  if (choice.file.err == 0 && r.path.ends_with('/')) {
    // The last segment of "/app.js/" counts as a directory in the URL, so "../app.js" leads to
    // "/app.js".
    localRedirect(w, r, "../" + escapeSegment(baseName(r.path)));
    co_return;
  }
  serveOpened(w, r, std::move(choice.file), baseName(*full));
}

http::awaitable<void> serveBuiltin(http::ResponseWriter& w, http::Request& r,
                                   std::shared_ptr<const WebTree> tree) {
  if (namesIndexFile(r)) {
    localRedirect(w, r, "./");
    co_return;
  }
  std::string_view path = r.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = indexName;

  auto entry = tree->Lookup(path);
  if (entry.kind == WebTree::Kind::None) {
    auto index = tree->Lookup(indexName);
    // Only an entry of kind File has its file pointer set.
    if (index.kind != WebTree::Kind::File) {
      http::TextError(w, "404 page not found", 404);
      co_return;
    }
    serveEmbedded(w, r, *index.file);
    co_return;
  }
  if (r.path == "/") {
    // The root directory, served by its index.html (which exists: the lookup found it).
    serveEmbedded(w, r, *entry.file);
    co_return;
  }
  if (entry.kind == WebTree::Kind::Directory) {
    // "/assets" goes to "/assets/"; that name then fails Lookup because of its trailing slash and
    // gets index.html.
    localRedirect(w, r, escapeSegment(baseName(r.path)) + "/");
    co_return;
  }
  serveEmbedded(w, r, *entry.file);
}

}  // namespace velk::detail
