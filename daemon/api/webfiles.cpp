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

namespace velk::detail {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

constexpr std::string_view dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view longDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails the whole parse by returning false.
struct DateReader {
  std::string_view s;

  bool Lit(std::string_view want) {
    if (!s.starts_with(want)) return false;
    s.remove_prefix(want.size());
    return true;
  }
  bool Digits(size_t n, int& out) {
    if (s.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Clock(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
};

// Unix seconds for a broken-down UTC time, or nullopt when it is not a real date.
std::optional<int64_t> ToUnix(int year, int month, int day, int h, int m, int s) {
  if (month < 0 || month > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  time_t t = timegm(&tm);
  // timegm normalises 31 Feb to 3 Mar; such a date is no date.
  if (tm.tm_mday != day || tm.tm_mon != month) return std::nullopt;
  return static_cast<int64_t>(t);
}

// A decimal number, saturating at the largest uint64_t; nullopt unless s is all digits.
std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (max - d) / 10 ? max : v * 10 + d;
  }
  return v;
}

// Whether an If-Match / If-None-Match value matches the current representation: only "*" can,
// since no entity tag is ever sent.
bool AnyTagMatches(std::string_view value) {
  return TrimOWS(value) == "*";
}

}  // namespace

// ---- paths

std::string cleanFilePath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." of a relative path, which nothing can cancel
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(out[i]);
  }
  return result.empty() ? "." : result;
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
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
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::optional<std::string> fileInDir(std::string_view dir, std::string_view requestPath) {
  std::string cleaned = cleanFilePath("/" + std::string(requestPath));
  std::string full = cleanFilePath(std::string(dir) + cleaned);
  if (!withinDir(dir, full)) return std::nullopt;
  return full;
}

std::string escapeSegment(std::string_view segment) {
  static constexpr std::string_view keep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- media types and dates

std::string_view contentTypeByExtension(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  std::string_view base = name.substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const auto& t : types) {
    if (IEquals(t.ext, ext)) return t.type;
  }
  return {};
}

std::string formatHttpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Written by hand: strftime's names follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames[tm.tm_wday], tm.tm_mday,
                     monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseHttpDate(std::string_view s) {
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader r{s};
    if (r.Name(dayNames) && r.Lit(", ") && r.Digits(2, day) && r.Lit(" ") &&
        r.Name(monthNames, &month) && r.Lit(" ") && r.Digits(4, year) && r.Lit(" ") &&
        r.Clock(h, m, sec) && r.Lit(" GMT") && r.s.empty()) {
      return ToUnix(year, month, day, h, m, sec);
    }
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    DateReader r{s};
    if (r.Name(longDayNames) && r.Lit(", ") && r.Digits(2, day) && r.Lit("-") &&
        r.Name(monthNames, &month) && r.Lit("-") && r.Digits(2, year) && r.Lit(" ") &&
        r.Clock(h, m, sec) && r.Lit(" GMT") && r.s.empty()) {
      return ToUnix(year < 69 ? 2000 + year : 1900 + year, month, day, h, m, sec);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateReader r{s};
    if (r.Name(dayNames) && r.Lit(" ") && r.Name(monthNames, &month) && r.Lit(" ") &&
        (r.Lit(" ") ? r.Digits(1, day) : r.Digits(2, day)) && r.Lit(" ") && r.Clock(h, m, sec) &&
        r.Lit(" ") && r.Digits(4, year) && r.s.empty()) {
      return ToUnix(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

// ---- ranges and conditions

RangeAnswer resolveRange(std::string_view header, uint64_t size) {
  RangeAnswer whole;
  header = TrimOWS(header);
  if (header.size() < 6 || !IEquals(header.substr(0, 6), "bytes=")) return whole;
  std::string_view rest = header.substr(6);
  int satisfiable = 0;
  bool any = false;
  RangeAnswer partial{RangeAnswer::Partial};
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimOWS(rest.substr(0, comma));
    if (!spec.empty()) {
      any = true;
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      std::string_view first = TrimOWS(spec.substr(0, dash));
      std::string_view last = TrimOWS(spec.substr(dash + 1));
      if (first.empty()) {
        // The final `last` bytes.
        auto n = ParseCount(last);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          ++satisfiable;
          partial.length = std::min(*n, size);
          partial.start = size - partial.length;
        }
      } else {
        auto a = ParseCount(first);
        if (!a) return whole;
        std::optional<uint64_t> b;
        if (!last.empty()) {
          b = ParseCount(last);
          if (!b || *b < *a) return whole;
        }
        if (*a < size) {
          ++satisfiable;
          uint64_t end = b ? std::min(*b, size - 1) : size - 1;
          partial.start = *a;
          partial.length = end - *a + 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any || size == 0 || satisfiable > 1) return whole;
  if (satisfiable == 0) return RangeAnswer{RangeAnswer::Unsatisfiable};
  return partial;
}

Preconditions checkPreconditions(const http::Request& r, std::optional<int64_t> mtime) {
  Preconditions out;
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  const auto& h = r.header;

  if (auto im = h.Get("If-Match")) {
    if (!AnyTagMatches(*im)) {
      out.outcome = Preconditions::Failed;
      return out;
    }
  } else if (auto ius = h.Get("If-Unmodified-Since"); ius && mtime) {
    auto t = parseHttpDate(TrimOWS(*ius));
    if (t && *mtime > *t) {
      out.outcome = Preconditions::Failed;
      return out;
    }
  }

  if (auto inm = h.Get("If-None-Match")) {
    if (AnyTagMatches(*inm)) {
      out.outcome = getOrHead ? Preconditions::NotModified : Preconditions::Failed;
      return out;
    }
  } else if (auto ims = h.Get("If-Modified-Since"); ims && mtime && getOrHead) {
    auto t = parseHttpDate(TrimOWS(*ims));
    if (t && *mtime <= *t) {
      out.outcome = Preconditions::NotModified;
      return out;
    }
  }

  out.useRange = getOrHead && h.Has("Range");
  if (out.useRange) {
    if (auto ir = h.Get("If-Range")) {
      // A date must equal the modification time exactly; an entity tag never matches.
      auto t = parseHttpDate(TrimOWS(*ir));
      out.useRange = t && mtime && *t == *mtime;
    }
  }
  return out;
}

// ---- serving

void serveContent(http::ResponseWriter& w, const http::Request& r, const Content& c,
                  const std::function<void(uint64_t offset, uint64_t length)>& body) {
  if (c.mtime) w.header().Set("Last-Modified", formatHttpDate(*c.mtime));
  Preconditions pre = checkPreconditions(r, c.mtime);
  if (pre.outcome == Preconditions::NotModified) {
    w.WriteHeader(304);
    return;
  }
  if (pre.outcome == Preconditions::Failed) {
    w.WriteHeader(412);
    return;
  }

  std::string_view type = contentTypeByExtension(c.name);
  w.header().Set("Content-Type",
                 type.empty() ? http::DetectContentType(c.head) : std::string(type));

  RangeAnswer range;
  if (pre.useRange) range = resolveRange(r.header.Get("Range").value_or(""), c.size);
  if (range.kind == RangeAnswer::Unsatisfiable) {
    w.header().Del("Last-Modified");
    w.header().Set("Content-Range", fmt::format("bytes */{}", c.size));
    http::TextError(w, "416 Requested Range Not Satisfiable", 416);
    return;
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (range.kind == RangeAnswer::Partial) {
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

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile openFile(const std::string& path, bool readHead) {
  OpenedFile f;
  if (path.find('\0') != std::string::npos) {
    f.err = ENOENT;
    return f;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    f.err = errno;
    return f;
  }
  UniqueFd owned(fd);
  struct stat st {};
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
    f.head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return f;
}

DirChoice lookupInDir(const std::string& full, const std::string& index) {
  DirChoice choice;
  struct stat st {};
  choice.fallback =
      full.find('\0') != std::string::npos || ::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
  const std::string& target = choice.fallback ? index : full;
  choice.file = openFile(target, contentTypeByExtension(target).empty());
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
    w.SendFile(f.fd.release(), offset, length);
  });
}

void serveEmbedded(http::ResponseWriter& w, const http::Request& r, const EmbeddedFile& f) {
  std::string_view data = f.data;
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
  std::string index = cleanFilePath(*dir + "/" + std::string(indexName));
  DirChoice choice = co_await RunBlocking([&] { return lookupInDir(*full, index); });
  if (choice.fallback) {
    serveOpened(w, r, std::move(choice.file), indexName);
    co_return;
  }
  // A file asked for as a directory ("/app.js/") is sent to its own name.
  if (choice.file.err == 0 && r.path.ends_with('/')) {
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
    localRedirect(w, r, escapeSegment(baseName(r.path)) + "/");
    co_return;
  }
  serveEmbedded(w, r, *entry.file);
}

}  // namespace velk::detail
