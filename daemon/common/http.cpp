// The HTTP helpers every handler uses: header fields, the request's and the reply's plain
// parts, percent-decoding, queries, error replies and redirects.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "common/http.h"
#include "common/text.h"

namespace velk::http {

namespace bhttp = boost::beast::http;

namespace {

// Gives -1 for anything but a hex digit, which PercentDecode takes as a malformed escape; 'b'
// gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers, helpers

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored value, so it lasts only until the fields change.
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Removes each field of that name, whatever its case, before appending, so a replaced field moves
// to the end of the list.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::string_view StatusText(int status) {
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2 and is refused, while "%41" passes and
      // gives 4 * 16 + 1 = 65, the letter "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before it decodes, so an escaped "%26" or "%3D" stays part of its key or value. Only the
// first "=" divides a pair: "a=1&&b=x=y&c" gives a with "1", b with "x=y" and c with an empty
// value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A semicolon is not a separator, and a pair holding one is dropped: older rules made ";"
    // a separator too, and a proxy that still splits on it would read other parameters from
    // the same query than the daemon does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Drops Content-Length because a length set earlier for another body would not fit this text. The
// status takes effect only if none was set before, and the message follows whatever body was
// already written.
void TextError(ResponseWriter& w, std::string_view message, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

std::string SafeLocation(std::string_view location) {
  std::string out;
  out.reserve(location.size());
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    // Browsers read a backslash as "/" and drop tabs and line breaks from a URL, so each of
    // them could turn a path into "//host".
    if (c == '\\' || u <= 0x20 || u == 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  // In "///a" the first other byte is at 3, so 2 bytes go and "/a" stays. "//" has no other byte,
  // so 2 - 1 = 1 byte goes and "/" stays.
  if (out.starts_with("//")) {
    size_t first = out.find_first_not_of('/');
    out.erase(0, (first == std::string::npos ? out.size() : first) - 1);
  }
  return out;
}

bool ValidWebSocketKey(std::string_view key) {
  // 16 bytes are 22 base64 digits and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  // The checks above make end() - 2 valid and have already covered the two padding bytes, so only
  // the first 22 are tested here.
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::string location = SafeLocation(target);
  // Measured after escaping, which can triple the length: 22,000 blanks become 66,000 bytes and
  // are answered 414. This comes before Location is set, so the error reply does not carry the
  // long value.
  if (location.size() > maxHeaderFieldBytes) {
    TextError(w, fmt::format("414 {}", StatusText(414)), 414);
    return;
  }
  w.header().Set("Location", location);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (getOrHead) {
    // SafeLocation leaves quotes, angle brackets and "&" as they are, so they must be escaped
    // before the text goes inside the href attribute.
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '<':
          esc += "&lt;";
          break;
        case '>':
          esc += "&gt;";
          break;
        case '&':
          esc += "&amp;";
          break;
        case '"':
          esc += "&#34;";
          break;
        case '\'':
          esc += "&#39;";
          break;
        default:
          esc += c;
      }
    }
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", esc, StatusText(status)));
  }
}

// ---------------------------------------------------------------------------------------------
// Request, ResponseWriter

std::string Request::PathValue(std::string_view name) const {
  // An unknown name and an empty value look the same to the caller.
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  pathValues_[std::move(name)] = std::move(value);
}

// Parses the whole query again on each call; for "a=1&a=2" the key "a" gives "1".
std::optional<std::string> Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

void ResponseWriter::WriteHeader(int status) {
  // 0 means not set yet. The body writers call this with 200, so another status must be set before
  // the first of them: Write followed by WriteHeader(404) stays 200.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  if (data.empty()) return;
  if (body_.empty()) body_.emplace_back();
  body_.back().append(data);
}

void ResponseWriter::WriteOwned(std::string&& data) {
  WriteHeader(200);
  if (!data.empty()) body_.push_back(std::move(data));
}

void ResponseWriter::Stream(BodySource next) {
  WriteHeader(200);
  source_ = std::move(next);
}

void ResponseWriter::SendFile(int fd, uint64_t offset, uint64_t length) {
  WriteHeader(200);
  file_.reset(fd);
  fileOffset_ = offset;
  fileLength_ = length;
}

}  // namespace velk::http
