/*
 * Works out how a request's conditional and range headers change the reply, and supplies the
 * content types and date texts that go with it. CheckPreconditions decides whether the request
 * fails, is answered as not modified or goes on, and its useRange tells whether the Range header
 * counts. ResolveRange turns such a header and the size of the content into one slice, the whole
 * or an unsatisfiable answer. Dates are compared as whole Unix seconds, which ParseHttpDate gets
 * through DateReader and ToUnix. A malformed date fails no precondition, and a malformed range
 * selects the whole.
 */
#include "common/http_rules.h"

#include <cctype>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace velk::http {

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The order of the short day names and of the months is that of tm_wday (Sunday is 0) and tm_mon
// (January is 0), which index them in FormatHttpDate.
constexpr std::string_view dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view longDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                             "Thursday", "Friday", "Saturday"};
constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails the whole parse by returning false.
struct DateReader {
  std::string_view s;

  // Leaves s untouched on a mismatch; the asctime form relies on this to try a blank and then fall
  // back to a two-digit day.
  bool Lit(std::string_view want) {
    if (!s.starts_with(want)) return false;
    s.remove_prefix(want.size());
    return true;
  }
  // Takes exactly n digits and leaves any further ones in s. On failure s stays in place, but out
  // may already have changed.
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
    // Matching is case-sensitive. No name in a table begins another name of the same table, so the
    // first hit is the only one.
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
  // Two digits can hold up to 99, and timegm would carry the excess over, turning minute 61 into
  // the next hour's minute 1. Second 60 is refused as well.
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
    // Tested before multiplying, so that the sum cannot wrap. Once v is at max it stays there, and
    // a huge number still compares as larger than a real size.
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

// ---- media types and dates

std::string_view ContentTypeByExtension(std::string_view name) {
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
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. Cutting
  // the folders off first stops their dots from counting: "v1.2/readme" has no extension.
  std::string_view base = name.substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const auto& t : types) {
    if (EqualsIgnoreCase(t.ext, ext)) return t.type;
  }
  return {};
}

// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT"; tm_year counts from 1900, hence the addition.
std::string FormatHttpDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Written by hand: strftime's names follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames[tm.tm_wday], tm.tm_mday,
                     monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries three forms in turn, each with a new reader on the full text, so a failed try leaves no
// position behind. The day name must be a known one but is not compared with the date.
std::optional<int64_t> ParseHttpDate(std::string_view s) {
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
      // Two-digit years pivot at 69: 94 becomes 1994 and 68 becomes 2068.
      return ToUnix(year < 69 ? 2000 + year : 1900 + year, month, day, h, m, sec);
    }
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateReader r{s};
    // A day below 10 is padded with a second blank and has one digit; without that blank two
    // digits are required.
    if (r.Name(dayNames) && r.Lit(" ") && r.Name(monthNames, &month) && r.Lit(" ") &&
        (r.Lit(" ") ? r.Digits(1, day) : r.Digits(2, day)) && r.Lit(" ") && r.Clock(h, m, sec) &&
        r.Lit(" ") && r.Digits(4, year) && r.s.empty()) {
      return ToUnix(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

// ---- ranges and conditions

RangeAnswer ResolveRange(std::string_view header, uint64_t size) {
  // Goes through the whole comma-separated list before answering, since a malformed piece anywhere
  // makes the header count for nothing. Empty pieces are skipped.
  RangeAnswer whole;
  header = TrimOWS(header);
  if (header.size() < 6 || !EqualsIgnoreCase(header.substr(0, 6), "bytes=")) return whole;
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
        // A suffix longer than the content is cut to it: "-500" of 200 bytes gives start 0 and
        // length 200. "-0" asks for no bytes and so is not satisfiable.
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
        // A start at or past the end is well formed but not satisfiable, so it leaves partial
        // alone.
        if (*a < size) {
          ++satisfiable;
          // The last position is inclusive and is cut to size - 1: "900-5000" of 1000 bytes ends
          // at 999, giving length 999 - 900 + 1 = 100.
          uint64_t end = b ? std::min(*b, size - 1) : size - 1;
          partial.start = *a;
          partial.length = end - *a + 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Several satisfiable ranges get the whole, because partial holds only the latest one. Empty
  // content also gets the whole, so this test must come before the unsatisfiable one.
  if (!any || size == 0 || satisfiable > 1) return whole;
  if (satisfiable == 0) return RangeAnswer{RangeAnswer::Unsatisfiable};
  return partial;
}

Preconditions CheckPreconditions(const Request& r, std::optional<int64_t> mtime) {
  Preconditions out;
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  const auto& h = r.header;

  // If-Match, when present, shuts out If-Unmodified-Since even if it passes.
  if (auto im = h.Get("If-Match")) {
    if (!AnyTagMatches(*im)) {
      out.outcome = Preconditions::Failed;
      return out;
    }
  } else if (auto ius = h.Get("If-Unmodified-Since"); ius && mtime) {
    auto t = ParseHttpDate(TrimOWS(*ius));
    // A modification time equal to the date still passes; without an mtime or a readable date the
    // condition is skipped.
    if (t && *mtime > *t) {
      out.outcome = Preconditions::Failed;
      return out;
    }
  }

  if (auto inm = h.Get("If-None-Match")) {
    if (AnyTagMatches(*inm)) {
      // For methods other than GET and HEAD a match is a failure, as "not modified" only makes
      // sense for a read.
      out.outcome = getOrHead ? Preconditions::NotModified : Preconditions::Failed;
      return out;
    }
  } else if (auto ims = h.Get("If-Modified-Since"); ims && mtime && getOrHead) {
    auto t = ParseHttpDate(TrimOWS(*ims));
    // Equal times count as not modified, so a client that sends back the date it was given gets no
    // body again.
    if (t && *mtime <= *t) {
      out.outcome = Preconditions::NotModified;
      return out;
    }
  }

  out.useRange = getOrHead && h.Has("Range");
  if (out.useRange) {
    if (auto ir = h.Get("If-Range")) {
      // A date must equal the modification time exactly; an entity tag never matches.
      auto t = ParseHttpDate(TrimOWS(*ir));
      out.useRange = t && mtime && *t == *mtime;
    }
  }
  return out;
}

}  // namespace velk::http
