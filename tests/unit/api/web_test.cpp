/*
 * Tests the web file code from pure helpers up to whole replies, most of it table driven with the
 * failing row's input or name streamed into the message. Req builds a request; Serve runs
 * serveContent on it and records which bytes the body callback was asked for. ServeBuiltin does
 * the same for the files built into the binary, driving the coroutine to its end on an io_context
 * of its own. WebDisk gives each of its tests a fresh temporary directory, for the functions that
 * open real files.
 */
#include "api/webfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velk::detail {
namespace {

namespace fs = std::filesystem;

// Cleaning goes by the text alone, so no row needs the disk. At the root ".." has nowhere to go
// and is dropped, while a relative path keeps what it can't cancel: in "a/../.." the first ".."
// removes "a" and the second stays. The last row carries a NUL, hence the explicit length of 7;
// "a\0b" is one element, which ".." removes, leaving "/".
TEST(WebPaths, CleanFilePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/../../x", "/x"},
      {"/a/b/../../../c", "/c"},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"./", "."},
      {"web/./", "web"},
      {std::string("/a\0b/..", 7), "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

// Trailing slashes go before the last element is taken, so "/a/b.js/" still gives "b.js". A path
// of slashes alone gives "/" and an empty one ".", so the result is never empty in these rows.
TEST(WebPaths, BaseName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b.js", "b.js"}, {"/a/b.js/", "b.js"}, {"c", "c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

// Whatever the request path holds after decoding, the file it names stays inside the directory.
TEST(WebPaths, FileInDirNeverLeavesTheDirectory) {
  // The request counts as rooted at dir whether or not it starts with "/".
  // "/a/../../../etc/passwd" first shrinks to "/etc/passwd" and is then joined to "/srv/web", so
  // the extra ".." elements are used up before dir comes into play. Backslashes are ordinary name
  // bytes here and separate nothing.
  struct Case {
    std::string dir, request, want;
  } cases[] = {
      {"/srv/web", "/", "/srv/web"},
      {"/srv/web", "/assets/app.js", "/srv/web/assets/app.js"},
      {"/srv/web", "/../etc/passwd", "/srv/web/etc/passwd"},
      {"/srv/web", "/a/../../../etc/passwd", "/srv/web/etc/passwd"},
      {"/srv/web", "..", "/srv/web"},
      {"/srv/web", "/..\\..\\etc\\passwd", "/srv/web/..\\..\\etc\\passwd"},
      {"/srv/web", "/assets/", "/srv/web/assets"},
      {".", "/../x", "x"},
      {".", "/", "."},
      {"../web", "/../../x", "../web/x"},
      {"/", "/../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    auto got = fileInDir(c.dir, c.request);
    // The result is optional, so this has to stop the test before the lines below dereference it.
    ASSERT_TRUE(got.has_value()) << c.dir << " " << c.request;
    EXPECT_EQ(*got, c.want) << c.dir << " " << c.request;
    // Ties the two functions together: what fileInDir builds must also pass withinDir, including
    // for the relative directories "." and "../web".
    EXPECT_TRUE(withinDir(c.dir, *got)) << *got;
  }
}

// A shared prefix counts only if it ends at a separator, so "/srv/webx" is not within "/srv/web".
// Two directories are special: "/" already ends in its separator, and "." holds relative paths
// that don't climb out with "..", but no absolute ones.
TEST(WebPaths, WithinDir) {
  struct Case {
    std::string dir, path;
    bool want;
  } cases[] = {
      {"/srv/web", "/srv/web", true},
      {"/srv/web", "/srv/web/a", true},
      {"/srv/web", "/srv/webx", false},
      {"/srv/web", "/srv", false},
      {".", "a/b", true},
      {".", "..", false},
      {".", "../a", false},
      {".", "/a", false},
      {"/", "/anything", true},
      {"../web", "../web/a", true},
      {"../web", "../other", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(withinDir(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

// A raw "?" or "#" would begin a query or fragment, "/" would add a path element, and "%" could be
// decoded a second time. A raw CR LF would end the header line that carries the redirect and begin
// another. The colon needs no escape and stays.
TEST(WebPaths, EscapeSegmentKeepsRedirectsOnTheSameResource) {
  EXPECT_EQ(escapeSegment("app-1.2_x~.js"), "app-1.2_x~.js");
  EXPECT_EQ(escapeSegment("my file"), "my%20file");
  EXPECT_EQ(escapeSegment("a?b#c%d/e"), "a%3Fb%23c%25d%2Fe");
  EXPECT_EQ(escapeSegment("x\r\nSet-Cookie: y"), "x%0D%0ASet-Cookie:%20y");
  // Escaping goes byte by byte, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(escapeSegment("\xc3\xa9"), "%C3%A9");
}

// Only what follows the last dot of the last path element counts, in either case: "app.js.map"
// goes by "map", and the dot in "dir.js/README" belongs to the directory. Unknown, missing and
// empty extensions give "", which callers must be ready for.
TEST(WebTypes, ByExtension) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"worker.mjs", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"m.wasm", "application/wasm"},
      {"LICENSE", ""},
      {"archive.unknownext", ""},
      {"dir.js/README", ""},
      {"trailingdot.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contentTypeByExtension(c.name), c.want) << c.name;
}

// The loop holds the three date forms of HTTP, all naming the same second: the current one, the
// older one with a two-digit year, and the asctime form, which pads a one-digit day with a space.
TEST(WebDates, FormatAndParseEveryForm) {
  constexpr int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(formatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(s), t) << s;
  }
  // This second lies beyond the range of a signed 32-bit integer (2147483647), so it also checks
  // that the arithmetic is done in 64 bits.
  EXPECT_EQ(parseHttpDate("Tue, 01 Mar 2050 00:00:00 GMT"), 2529705600);
  EXPECT_EQ(parseHttpDate("Monday, 01-Jan-01 00:00:00 GMT"), 978307200);  // 2001, not 1901
}

// The whole string has to match, down to letter case, padding and a trailing space. "30 Feb" and
// "24:00:00" have the right shape but name no real day or time, so the field values are checked
// too.
TEST(WebDates, RejectsWhatIsNoDate) {
  for (const char* s : {
           "",
           "Sun, 06 Nov 1994 08:49:37",      // no zone
           "Sun, 06 Nov 1994 08:49:37 UTC",  // another zone
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 30 Feb 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun Nov 6 08:49:37 1994",
           "1994-11-06T08:49:37Z",
           "784111777",
       }) {
    EXPECT_EQ(parseHttpDate(s), std::nullopt) << '"' << s << '"';
  }
}

// Whole means the header is ignored, which is the answer to malformed, foreign or multiple ranges.
// Unsatisfiable is kept for well-formed ranges that hold no byte of the file. With size 100,
// "bytes=-10" starts at 100 - 10 = 90, and "bytes=90-1000" is cut at the last byte, 99, giving a
// length of 10. Numbers too big for 64 bits must neither wrap nor count as malformed: as an end
// they are cut to the size, as a start they lie past it.
TEST(WebRanges, Resolve) {
  using K = RangeAnswer::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    uint64_t start = 0, length = 0;
  } cases[] = {
      {"", 100, K::Whole},
      {"bytes=0-9", 100, K::Partial, 0, 10},
      {"bytes=10-", 100, K::Partial, 10, 90},
      {"bytes=-10", 100, K::Partial, 90, 10},
      {"bytes=-1000", 100, K::Partial, 0, 100},
      {"bytes=90-1000", 100, K::Partial, 90, 10},
      {"bytes=99-99", 100, K::Partial, 99, 1},
      {"BYTES= 5-6 ", 100, K::Partial, 5, 2},
      {"bytes=0-99999999999999999999999", 100, K::Partial, 0, 100},
      {"bytes=100-", 100, K::Unsatisfiable},
      {"bytes=200-300", 100, K::Unsatisfiable},
      {"bytes=-0", 100, K::Unsatisfiable},
      {"bytes=99999999999999999999999-", 100, K::Unsatisfiable},
      {"bytes=200-300, 5-6", 100, K::Partial, 5, 2},  // the one that fits
      {"bytes=0-1,5-6", 100, K::Whole},               // several: whole file
      {"bytes=0-1,", 100, K::Partial, 0, 2},
      {"bytes=0-", 0, K::Whole},  // an empty file is sent as it is
      {"bytes=9-5", 100, K::Whole},
      {"bytes=a-b", 100, K::Whole},
      {"bytes=+1-2", 100, K::Whole},
      {"bytes=5", 100, K::Whole},
      {"bytes=", 100, K::Whole},
      {"items=0-9", 100, K::Whole},
  };
  for (const auto& c : cases) {
    RangeAnswer got = resolveRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    // Start and length carry meaning for a partial answer only; the other rows leave them out.
    if (c.kind == K::Partial) {
      EXPECT_EQ(got.start, c.start) << c.header;
      EXPECT_EQ(got.length, c.length) << c.header;
    }
  }
}

// The path is the same for all requests because the cases differ in method and headers. The
// content type doesn't come from it either, but from the name in Content.
http::Request Req(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.rawPath = r.target = "/f";
  for (auto& [k, v] : headers)
    r.header.Add(k, v);
  return r;
}

// If-None-Match outranks If-Modified-Since: in "inm tag beats ims" the date alone would give
// NotModified, but the tag matches nothing, so the request proceeds. "*" matches whatever exists,
// which is NotModified for GET but Failed for POST. A date condition is passed over when it can't
// be parsed or the file has no mtime.
TEST(WebConditions, Evaluate) {
  using O = Preconditions::Outcome;
  // These two sit on either side of the boundary: the first equals mtime and the second is one
  // second earlier, so a comparison with the wrong sign or a missing "equal" shows up.
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  constexpr int64_t mtime = 784111777;
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<int64_t> mtime;
    O outcome;
    // Tells whether the Range header may be acted on. That takes GET or HEAD and, where If-Range
    // is sent, a date equal to the mtime; a tag there never matches in these rows. Rows that leave
    // this out demand false.
    bool useRange = false;
  } cases[] = {
      {"plain", "GET", {}, mtime, O::Proceed},
      {"ims equal", "GET", {{"If-Modified-Since", at}}, mtime, O::NotModified},
      {"ims later",
       "HEAD",
       {{"If-Modified-Since", "Mon, 07 Nov 1994 00:00:00 GMT"}},
       mtime,
       O::NotModified},
      {"ims earlier", "GET", {{"If-Modified-Since", before}}, mtime, O::Proceed},
      {"ims on POST", "POST", {{"If-Modified-Since", at}}, mtime, O::Proceed},
      {"ims without mtime", "GET", {{"If-Modified-Since", at}}, std::nullopt, O::Proceed},
      {"ims not a date", "GET", {{"If-Modified-Since", "yesterday"}}, mtime, O::Proceed},
      {"inm star", "GET", {{"If-None-Match", "*"}}, mtime, O::NotModified},
      {"inm star POST", "POST", {{"If-None-Match", "*"}}, mtime, O::Failed},
      {"inm tag beats ims",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}},
       mtime,
       O::Proceed},
      {"if-match tag", "GET", {{"If-Match", "\"x\""}}, mtime, O::Failed},
      {"if-match star", "GET", {{"If-Match", "*"}}, mtime, O::Proceed},
      {"ius earlier", "GET", {{"If-Unmodified-Since", before}}, mtime, O::Failed},
      {"ius equal", "GET", {{"If-Unmodified-Since", at}}, mtime, O::Proceed},
      {"range", "GET", {{"Range", "bytes=0-1"}}, mtime, O::Proceed, true},
      {"range HEAD", "HEAD", {{"Range", "bytes=0-1"}}, mtime, O::Proceed, true},
      {"range POST", "POST", {{"Range", "bytes=0-1"}}, mtime, O::Proceed, false},
      {"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, mtime, O::Proceed, true},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       mtime,
       O::Proceed,
       false},
      {"if-range tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}},
       mtime,
       O::Proceed,
       false},
      {"if-range no mtime",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", at}},
       std::nullopt,
       O::Proceed,
       false},
  };
  for (const auto& c : cases) {
    Preconditions got = checkPreconditions(Req(c.method, c.headers), c.mtime);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.useRange, c.useRange) << c.name;
  }
}

// Holds the writer itself, so a test can still read the headers after the call. The count of body
// calls tells a reply without a body from one that asked for zero bytes.
struct Served {
  int status;
  http::ResponseWriter w;
  int bodyCalls = 0;
  uint64_t offset = 0, length = 0;
};

Served Serve(const http::Request& r, const Content& c) {
  Served s{};
  // Stands in for the code that would send the bytes: it only notes the part asked for, so the
  // tests need neither file nor socket, and a size of 1234 needs no 1234 bytes behind it.
  serveContent(s.w, r, c, [&](uint64_t offset, uint64_t length) {
    ++s.bodyCalls;
    s.offset = offset;
    s.length = length;
  });
  s.status = s.w.status();
  return s;
}

// The marker tells a header that is absent from one that is present but empty.
std::string Header(Served& s, std::string_view name) {
  return std::string(s.w.header().Get(name).value_or("<none>"));
}

TEST(WebServe, WholeFileWithDateAndType) {
  Content c{.name = "app.css", .size = 1234, .mtime = 784111777};
  Served s = Serve(Req("GET", {}), c);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(Header(s, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Header(s, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Header(s, "Accept-Ranges"), "bytes");
  EXPECT_EQ(Header(s, "ETag"), "<none>");
  EXPECT_EQ(Header(s, "Cache-Control"), "<none>");
  EXPECT_EQ(s.bodyCalls, 1);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.length, 1234u);
}

TEST(WebServe, SniffsWithoutExtensionAndOmitsMissingDate) {
  // The name has no extension to go by, so the type has to come from the first bytes of the
  // content, here the PNG signature.
  Content c{.name = "LICENSE", .size = 9, .head = "\x89PNG\x0D\x0A\x1A\x0A\x00"};
  Served s = Serve(Req("HEAD", {}), c);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(Header(s, "Content-Type"), "image/png");
  EXPECT_EQ(Header(s, "Last-Modified"), "<none>");
  EXPECT_EQ(s.bodyCalls, 1);  // HEAD still states the length
}

// A 304 tells the client to go on using its stored copy, so the date is repeated, but there is no
// body and therefore no type to state.
TEST(WebServe, NotModifiedHasNoBodyOrType) {
  Content c{.name = "a.js", .size = 10, .mtime = 784111777};
  Served s = Serve(Req("GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}), c);
  EXPECT_EQ(s.status, 304);
  EXPECT_EQ(s.bodyCalls, 0);
  EXPECT_EQ(Header(s, "Content-Type"), "<none>");
  EXPECT_EQ(Header(s, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(WebServe, Ranges) {
  Content c{.name = "a.txt", .size = 100, .mtime = 784111777};
  // Both ends of a byte range are inclusive: 10-19 is ten bytes, and Content-Range repeats the
  // ends followed by the full size.
  Served part = Serve(Req("GET", {{"Range", "bytes=10-19"}}), c);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(Header(part, "Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(part.offset, 10u);
  EXPECT_EQ(part.length, 10u);

  // Byte 100 is one past the end of a 100-byte file. The reply names the size after "*", so the
  // client can ask again with a range that fits.
  Served bad = Serve(Req("GET", {{"Range", "bytes=100-"}}), c);
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(Header(bad, "Content-Range"), "bytes */100");
  EXPECT_EQ(Header(bad, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.bodyCalls, 0);

  // A range on a POST is ignored, not refused, so the whole content goes out with status 200.
  Served post = Serve(Req("POST", {{"Range", "bytes=10-19"}}), c);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.length, 100u);
}

// The list names files only; a directory exists because some file name begins with it and a "/".
// "assets" is therefore one, while "asset" is just part of a name. Lookup does no cleaning: a
// leading, doubled or trailing slash, "." or ".." inside a name, and the empty name find nothing,
// so callers must clean the path first and ask for the root as ".".
TEST(WebTree, Lookup) {
  // "index.html" stands before "assets/..." here, so Lookup has to work on a list that isn't
  // sorted.
  static const EmbeddedFile files[] = {
      {"index.html", "<h1>x</h1>"},
      {"assets/app.js", "1"},
      {"assets/img/logo.svg", "<svg/>"},
  };
  WebTree tree(files);
  using K = WebTree::Kind;
  struct Case {
    std::string name;
    K kind;
  } cases[] = {
      {"index.html", K::File},      {"assets/app.js", K::File},   {"assets/img/logo.svg", K::File},
      {"assets", K::Directory},     {"assets/img", K::Directory}, {".", K::Directory},
      {"assets/", K::None},         {"/index.html", K::None},     {"assets//app.js", K::None},
      {"assets/./app.js", K::None}, {"x/../index.html", K::None}, {"", K::None},
      {"asset", K::None},           {"index.htm", K::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tree.Lookup(c.name).kind, c.kind) << c.name;
  // Compares addresses: the tree hands out pointers into the caller's array, which must outlive
  // it.
  EXPECT_EQ(tree.Lookup("assets/app.js").file, &files[1]);
}

// The build step put daemon/webdist into the binary: the placeholder page as described.
TEST(WebTree, BuiltInPlaceholderPage) {
  WebTree tree(embeddedWebFiles());
  auto index = tree.Lookup("index.html");
  // Must stop the test on a miss, since the next line reads through index.file.
  ASSERT_EQ(index.kind, WebTree::Kind::File);
  std::string_view page = index.file->data;
  for (std::string_view want :
       {"<html lang=\"en\">", "charset=\"utf-8\"", "name=\"viewport\"", "<title>velk</title>",
        "<h1>velk daemon</h1>", "#111", "#eee", "#222", "/app/web-dist", "daemon/webdist/",
        "/api/sessions", "/agent/ws", "/ws", "sans-serif", "border-radius"}) {
    EXPECT_NE(page.find(want), std::string_view::npos) << want;
  }
  EXPECT_EQ(page.find("<script"), std::string_view::npos);
}

struct BuiltinReply {
  int status;
  std::string location, type;
};

// The coroutine makes no progress until io.run(), which returns once no work is left. It uses w
// and r by reference, and both live past that point. The reply is copied into strings because the
// writer ends with this function. Unlike in Header above, a missing header reads as "" here.
BuiltinReply ServeBuiltin(std::span<const EmbeddedFile> files, std::string method, std::string path,
                          std::string query = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = r.rawPath = std::move(path);
  r.rawQuery = std::move(query);
  http::ResponseWriter w;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveBuiltin(w, r, std::make_shared<const WebTree>(files)),
                        boost::asio::detached);
  io.run();
  return {w.status(), std::string(w.header().Get("Location").value_or("")),
          std::string(w.header().Get("Content-Type").value_or(""))};
}

// A built web UI copied over the built-in tree: files in subdirectories, directories
// redirected to their trailing "/", everything else the root's index.html.
TEST(WebBuiltin, ServesACopiedUI) {
  static const EmbeddedFile files[] = {
      {"assets/app.js", "1"},
      {"assets/img/logo.svg", "<svg/>"},
      {"index.html", "<h1>ui</h1>"},
  };
  const std::string html = "text/html; charset=utf-8";
  // Redirects are relative and keep the query: "assets/" resolved against "/assets" gives
  // "/assets/", and "./" against "/index.html" gives "/". The "index.html" redirect goes by the
  // name alone, as "/assets/index.html" is not in the list. A directory with its slash, or a file
  // with one too many, gets the root page with status 200.
  struct Case {
    std::string method, path, query;
    int status;
    std::string location, type;
  } cases[] = {
      {"GET", "/", "", 200, "", html},
      {"GET", "/sessions/abc", "", 200, "", html},
      {"GET", "/assets/app.js", "", 200, "", "text/javascript; charset=utf-8"},
      {"POST", "/assets/app.js", "", 200, "", "text/javascript; charset=utf-8"},
      {"GET", "/assets/img/logo.svg", "", 200, "", "image/svg+xml"},
      {"GET", "/assets", "", 301, "assets/", ""},
      {"GET", "/assets/img", "q=1", 301, "img/?q=1", ""},
      {"GET", "/assets/", "", 200, "", html},
      {"GET", "/assets/app.js/", "", 200, "", html},
      {"GET", "/index.html", "", 301, "./", ""},
      {"HEAD", "/assets/index.html", "a=1&b=2", 301, "./?a=1&b=2", ""},
      {"GET", "/../index.htm", "", 200, "", html},
  };
  for (const auto& c : cases) {
    BuiltinReply got = ServeBuiltin(files, c.method, c.path, c.query);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.location, c.location) << c.method << " " << c.path;
    // Redirect rows leave the type empty, which here means unchecked, not absent.
    if (!c.type.empty()) {
      EXPECT_EQ(got.type, c.type) << c.method << " " << c.path;
    }
  }
}

// Without an "index.html" there is nothing to fall back on, so unknown paths and "/" itself give
// 404, while files that exist are still served.
TEST(WebBuiltin, TreeWithoutIndex) {
  static const EmbeddedFile files[] = {{"app.js", "1"}};
  EXPECT_EQ(ServeBuiltin(files, "GET", "/").status, 404);
  EXPECT_EQ(ServeBuiltin(files, "GET", "/missing").status, 404);
  EXPECT_EQ(ServeBuiltin(files, "GET", "/app.js").status, 200);
}

class WebDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/velk-web-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before a test opens the file. This one has 12 bytes and the next 6 + 600 = 606;
    // LookupInDirFallsBackToIndex tells them apart by size.
    std::ofstream(dir / "index.html") << "<p>index</p>";
    std::ofstream(dir / "data.bin") << std::string("GIF89a") + std::string(600, 'x');
    fs::create_directory(dir / "assets");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string P(std::string_view name) const { return (dir / name).string(); }

  fs::path dir;
};

// The file is longer than sniffBytes, so the head must be cut to exactly that many bytes, and it
// is read only when the second argument asks for it. Failures come back as errno values: ENOENT
// for a missing name, ENOTDIR where a file is used as a directory.
TEST_F(WebDisk, OpenFileDescribesWhatItOpened) {
  OpenedFile f = openFile(P("data.bin"), true);
  ASSERT_EQ(f.err, 0);
  EXPECT_TRUE(f.regular);
  EXPECT_EQ(f.size, 606u);
  EXPECT_EQ(f.head.size(), sniffBytes);
  EXPECT_EQ(f.head.substr(0, 6), "GIF89a");
  EXPECT_TRUE(f.mtime.has_value());
  EXPECT_GE(f.fd.get(), 0);

  EXPECT_TRUE(openFile(P("data.bin"), false).head.empty());
  EXPECT_EQ(openFile(P("missing"), false).err, ENOENT);
  EXPECT_EQ(openFile(P("index.html/x"), false).err, ENOTDIR);
  EXPECT_TRUE(openFile(P("assets"), false).directory);
}

// A FIFO without a writer would hold a pool thread forever if opened the ordinary way.
TEST_F(WebDisk, OpenFileDoesNotWaitOnAFifo) {
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0644), 0);
  // Passing true also asks for the head, so neither the open nor a read may wait for a writer. The
  // open succeeds, and callers must look at the two type flags to see that this is nothing to
  // serve.
  OpenedFile f = openFile(P("pipe"), true);
  EXPECT_EQ(f.err, 0);
  EXPECT_FALSE(f.regular);
  EXPECT_FALSE(f.directory);
}

// Anything but a regular file leads to the index: missing names, directories, and a file used as a
// directory. In the last row a C string would end at the NUL and open "data.bin", so the length
// has to be respected.
TEST_F(WebDisk, LookupInDirFallsBackToIndex) {
  const std::string index = P("index.html");
  struct Case {
    std::string full;
    bool fallback;
  } cases[] = {
      {P("data.bin"), false},    {P("missing"), true},
      {P("assets"), true},       {dir.string(), true},
      {P("index.html/x"), true}, {P("data.bin") + std::string("\0.html", 6), true},
  };
  for (const auto& c : cases) {
    DirChoice got = lookupInDir(c.full, index);
    EXPECT_EQ(got.fallback, c.fallback) << c.full;
    // The error is zero even on a fallback, because file then describes the opened index and not
    // the failed first try.
    EXPECT_EQ(got.file.err, 0) << c.full;
    EXPECT_EQ(got.file.size, c.fallback ? 12u : 606u) << c.full;
  }
}

}  // namespace
}  // namespace velk::detail
