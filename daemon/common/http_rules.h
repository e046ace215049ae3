// HTTP's rules for serving a representation, apart from any one handler: media types by file
// name, HTTP dates, byte ranges and conditional requests. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"

namespace velk::http {

// ---- media types and dates

// The media type for a file name's extension (compared case-insensitively), or "" when the
// table has none. HTML and other text types carry "; charset=utf-8".
std::string_view ContentTypeByExtension(std::string_view name);

// HTTP dates as Unix seconds: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") with
// English names whatever the locale; read in that form, the obsolete RFC 850 form and the
// asctime form. nullopt for anything else.
std::string FormatHttpDate(int64_t unixSeconds);
std::optional<int64_t> ParseHttpDate(std::string_view s);

// ---- ranges and conditions

// A "Range" header against a representation of size bytes. A header that is absent, malformed
// or in another unit is ignored (Whole); one satisfiable range gives Partial; several give Whole
// (no multipart replies); none satisfiable gives Unsatisfiable, except for an empty
// representation, which is sent whole.
struct RangeAnswer {
  enum Kind { Whole, Partial, Unsatisfiable } kind = Whole;
  uint64_t start = 0;   // Partial only
  uint64_t length = 0;  // Partial only
};
RangeAnswer ResolveRange(std::string_view header, uint64_t size);

// Conditional headers (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range)
// in the order HTTP gives them. The daemon sends no entity tags, so no tag ever matches; mtime
// is nullopt for a file without a modification time, which makes the date conditions moot.
// If-Modified-Since, If-Range and Range count for GET and HEAD only.
struct Preconditions {
  enum Outcome { Proceed, NotModified, Failed } outcome = Proceed;
  bool useRange = false;  // the "Range" header is to be honoured
};
Preconditions CheckPreconditions(const Request& r, std::optional<int64_t> mtime);

}  // namespace velk::http
