/*
 * Works out what JSON output should read back as and compares that with what it does read back as.
 * Written turns the value handed to a writer into the expected one, StrictParse reads the output
 * text, and Same compares the two. SanitizeUTF8 mends strings and keys inside Written, and a
 * target can also apply it to raw input.
 */
#include "fuzz/fuzz.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

namespace velk::fuzz {

// A bad sequence costs one U+FFFD and one byte, then decoding resumes at the next byte: E2 82 41
// gives two U+FFFD and then "A".
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (b(k) & 0xC0) == 0x80;
      cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Smallest code point for each length, which refuses overlong forms: C0 80 decodes to 0, below
    // the 0x80 that two bytes need.
    static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace bj = boost::json;

bj::value Written(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return bj::value(SanitizeUTF8(v.get_string()));
    case bj::kind::double_:
      return std::isfinite(v.get_double()) ? v : bj::value(nullptr);
    case bj::kind::array: {
      bj::array out;
      for (const auto& e : v.get_array())
        out.push_back(Written(e));
      return out;
    }
    case bj::kind::object: {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& kv : v.get_object())
        members.push_back(&kv);
      // Keys that differ only in bad bytes can become equal, and the last assignment wins; sorting
      // by raw key lets FF beat FE whatever the member order.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      bj::object out;
      for (auto* kv : members)
        out[SanitizeUTF8(kv->key())] = Written(kv->value());
      return out;
    }
    default:
      return v;
  }
}

bool Same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) {
      // Boost.JSON 1.81 reads some long decimals one or two units in the last place off the
      // nearest double, so text the writer wrote exactly can read back that little changed.
      double x = a.to_number<double>(), y = b.to_number<double>();
      // It also reads a zero with a huge exponent ("0e400") as NaN, the same text alike.
      if (std::isnan(x) && std::isnan(y)) return true;
      // Moves x at most three representable doubles towards y; a NaN on one side only stays
      // unequal.
      for (int i = 0; i < 3 && x != y; ++i)
        x = std::nextafter(x, y);
      return x == y;
    }
    return a == b;  // int64 and uint64 compare by value
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        // Keys are unique and the sizes match, so looking up one side's keys is enough; member
        // order is ignored.
        const bj::value* other = y.if_contains(kv.key());
        if (!other || !Same(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool StrictParse(std::string_view text, bj::value& out) {
  bj::parse_options opt;
  // Boost.JSON's default limit of 32 levels would refuse valid output nested deeper.
  opt.max_depth = 100000;
  std::error_code ec;
  out = bj::parse(text, ec, bj::storage_ptr(), opt);
  return !ec;
}

}  // namespace velk::fuzz
