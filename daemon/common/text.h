// Small text helpers shared across the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk {

// True when a and b are equal but for the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Calls f with each part of s between separators sep, in order, empty parts included ("a//b" has
// three parts, "" one).
template <class F>
void ForEachPart(std::string_view s, char sep, F&& f) {
  for (size_t i = 0; i <= s.size();) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    f(s.substr(i, j - i));
    i = j + 1;
  }
}

// Decodes the UTF-8 sequence at s[i] (i < s.size()) into r and returns its length, 1 to 4; 0 when
// the bytes there are not valid UTF-8: a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate or a code point above U+10FFFF. One strict rule for the whole
// daemon, the one JSON requires: the JSON writer turns each invalid byte into U+FFFD, so any
// other reading of the same bytes (trimming white space, say) must not see a character there.
// Inline: the JSON writer calls it for every non-ASCII character.
inline size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& r) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = at(0);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000, r = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (at(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace velk
