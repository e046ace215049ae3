// Shared pieces of the fuzz targets. Each target defines LLVMFuzzerTestOneInput; it is linked
// either with libFuzzer (the fuzzing build) or with replay_main.cpp (the test build, which runs
// the seed corpus as an ordinary test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace velk::fuzz {

// A broken property: report it and abort, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz: property violated: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// The input cut at every NUL byte: one WebSocket message per part. NUL never occurs in JSON
// text outside a string, where it is invalid anyway, so it costs the messages nothing.
inline std::vector<std::string> SplitMessages(std::string_view in, size_t most = 16) {
  std::vector<std::string> out;
  while (out.size() < most) {
    size_t nul = in.find('\0');
    out.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  return out;
}

// s with every byte that does not begin a valid UTF-8 sequence (truncated, overlong, a
// surrogate, above U+10FFFF) replaced by U+FFFD, one replacement per byte: what the daemon's
// JSON writer promises to send for a string.
std::string SanitizeUTF8(std::string_view s);

// The value a reader gets back from the daemon's JSON writer for v: strings and names through
// SanitizeUTF8, infinities as null, and where two names of an object become one, the member
// written last (the writer writes names in ascending byte order) wins.
boost::json::value Written(const boost::json::value& v);

// Equal values, numbers compared by value: an integer written from a double ("1" for 1.0)
// equals it.
bool Same(const boost::json::value& a, const boost::json::value& b);

// Parses text as a strict reader would: one JSON value, valid UTF-8 only.
bool StrictParse(std::string_view text, boost::json::value& out);

}  // namespace velk::fuzz
