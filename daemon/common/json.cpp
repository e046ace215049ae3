/*
 * Builds JSON text through Writer, rewrites existing JSON text in compact form, and parses text
 * into Boost.JSON values. Writer appends straight to one string, and BeforeValue, run ahead of
 * each key and value, places the commas from open_, first_, outer_ and afterKey_. Strings from
 * Writer and from Compactor pass through AppendStringBody, which relies on SkipPlain to find the
 * next byte that needs work; PlainKey and Raw bypass it. The parse functions try the text as given
 * and, only when that fails, retry a copy changed by MendLoneSurrogates, which Compactor uses too.
 * The small readers at the end pick typed members out of parsed objects.
 */
#include "common/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <boost/json.hpp>

#include "common/text.h"

namespace velk::json {

namespace bj = boost::json;

namespace {

const char hexDigits[] = "0123456789abcdef";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of the escape "\uXXXX" at s[i], or nullopt when there is none.
std::optional<uint32_t> CodeUnitAt(std::string_view s, size_t i) {
  // The length test comes first, so callers may pass any position up to or beyond the end of the
  // text, as the search for a low half does.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  uint32_t u = 0;
  for (size_t k = 2; k < 6; ++k) {
    char c = s[i + k];
    if (!IsHex(c)) return std::nullopt;
    // IsHex has already passed c, so a value above '9' is a letter, and | 0x20 folds it to lower
    // case: 'F' becomes 'f' and gives 15.
    u = u * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return u;
}

bool IsHighSurrogate(uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

void AppendU(std::string& out, uint32_t cp) {
  const char* h = hexDigits;
  char buf[6] = {'\\', 'u', h[(cp >> 12) & 15], h[(cp >> 8) & 15], h[(cp >> 4) & 15], h[cp & 15]};
  out.append(buf, 6);
}

// The bytes that are more than copied into a string literal: control characters, the quote, the
// backslash, "<", ">", "&", and every byte of a multi-byte sequence (which is checked).
constexpr std::array<bool, 256> notPlain = [] {
  // Has to list the same bytes as the vector test in SkipPlain. A byte missing from either would
  // be copied into strings unescaped.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Appends the inside of a string literal. With keepEscapes, backslash sequences are already
// valid JSON escapes and are copied as they stand (Compact); otherwise every byte is content.
void AppendStringBody(std::string& out, std::string_view s, bool keepEscapes) {
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  // Copies the bytes from run up to i. Whoever calls it must then move run past the bytes it
  // replaces, or they would be written a second time.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    // Most text is plain: skip it many bytes at a time, copy it in one go.
    i = SkipPlain(s, i);
    if (i == s.size()) break;
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      uint32_t r = 0;
      size_t n = DecodeUtf8(s, i, r);
      // A byte that does not start a valid sequence is replaced alone, and decoding resumes at the
      // very next byte, so valid text after it is kept.
      if (n == 0) {
        flush();
        out.append("\\ufffd");
        run = ++i;
      } else if (r == 0x2028 || r == 0x2029) {
        // These two are valid in JSON but were long line terminators in JavaScript source, so they
        // are written as escapes.
        flush();
        AppendU(out, r);
        run = i += n;
      } else {
        // A valid sequence stays in the pending run: only i moves, and the bytes are copied
        // unchanged by a later flush.
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush();
    if (c == '\\' && keepEscapes) {
      // A valid escape: "\\u" and four hex digits, or a backslash and one character.
      size_t len = (i + 1 < s.size() && s[i + 1] == 'u') ? 6 : 2;
      // The escape is copied whole so that its backslash is not doubled. The length is capped at
      // what is left of s, so the copy cannot read past the end.
      out.append(s.data() + i, std::min(len, s.size() - i));
      run = i += len;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        AppendU(out, c);
        break;
    }
    run = ++i;
  }
  flush();
}

}  // namespace

size_t SkipPlain(std::string_view s, size_t i) {
  // Text is mostly plain, and this runs over every byte the daemon writes in a string: sixteen
  // bytes are tested at a time, in the vector registers the target has.
  using Bytes = int8_t __attribute__((vector_size(16)));
  using Words = uint64_t __attribute__((vector_size(16)));
  while (i + sizeof(Bytes) <= s.size()) {
    Bytes v;
    // The text may start at any address, so the block is copied into v rather than read through a
    // vector pointer.
    std::memcpy(&v, s.data() + i, sizeof v);
    // As signed bytes, those of 0x80 and above are below zero, so one test finds them and the
    // control characters.
    Words w = reinterpret_cast<Words>((v < 0x20) | (v == '"') | (v == '\\') | (v == '<') |
                                      (v == '>') | (v == '&'));
    // The block is known to hold a byte to stop at, but not where. The loop below finds the place,
    // and also handles a tail of fewer than sixteen bytes.
    if (w[0] | w[1]) break;
    i += sizeof(Bytes);
  }
  while (i < s.size() && !notPlain[static_cast<uint8_t>(s[i])])
    ++i;
  return i;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendStringBody(out, s, false);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it is below 1e-6 and would otherwise be written
  // as 0e0. The bounds make 1e-6 come out as 0.000001 and 1e21 as 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back to v. In the fixed
  // range that is far less than 64 characters, so the result needs no error check.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" reads better, and as other JSON writers put it, as "1e-7".
    size_t e = t.find('e');
    // Keeps everything through the sign of the exponent, which to_chars always writes. For
    // 1.5e-07, e is 3, "1.5e-" is copied and "07" is cut to "7".
    out.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0')
      digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(t);
  }
}

// Decides on the comma. A value right after its key takes none, since Key has already been through
// here; otherwise a comma goes before all but the first entry of the open container. Outside a
// container nothing is added. For {"a":1,"b":2} the comma comes from the second Key, not from
// either Int.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_) {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
}

void Writer::Open(char bracket) {
  // Must run before first_ is saved: it counts this container as an entry of the one around it, so
  // that the state restored by Close asks for a comma before the next sibling.
  BeforeValue();
  out_.push_back(bracket);
  // The outermost container has nothing around it to save, so outer_ holds one entry fewer than
  // the number of open containers. Close relies on this.
  if (open_) outer_.push_back(first_);
  open_ = true;
  first_ = true;
}

// Which kind of bracket is open is not recorded, so callers must pair each Begin with the End of
// the same kind.
void Writer::Close(char bracket) {
  out_.push_back(bracket);
  // Empty means the outermost container is being closed, and the writer is back at top level,
  // where no commas are placed.
  if (outer_.empty()) {
    open_ = false;
  } else {
    first_ = outer_.back();
    outer_.pop_back();
  }
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::PlainKey(std::string_view name) {
  // Checked only in builds with assertions on. Otherwise a name with a quote or "<" in it would go
  // out unescaped.
  assert(SkipPlain(name, 0) == name.size());
  BeforeValue();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":", 2);
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

template <class Integer>
Writer& Writer::Integral(Integer v) {
  // Int and Uint share this body; to_chars picks signed or unsigned from the type, so values above
  // INT64_MAX stay exact through Uint.
  BeforeValue();
  char buf[24];  // the longest 64-bit integer is 20 digits and a sign
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  return Integral(v);
}

Writer& Writer::Uint(uint64_t v) {
  return Integral(v);
}

Writer& Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text counts as one value for the commas and is not checked, so an empty or broken text would
// break the whole output.
Writer& Writer::Raw(std::string_view text) {
  BeforeValue();
  out_.append(text);
  return *this;
}

Writer& Writer::NullableMember(std::string_view name, const std::optional<std::string>& s) {
  Key(name);
  return s ? String(*s) : Null();
}

// Calls itself for array elements and object members, so stack use grows with nesting, and each
// level has room for the pointer array of the object case.
Writer& Writer::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Null();
    case bj::kind::bool_:
      return Bool(v.get_bool());
    case bj::kind::int64:
      return Int(v.get_int64());
    case bj::kind::uint64:
      return Uint(v.get_uint64());
    case bj::kind::double_:
      return Double(v.get_double());
    case bj::kind::string:
      return String(v.get_string());
    case bj::kind::array:
      BeginArray();
      for (const auto& e : v.get_array())
        Value(e);
      return EndArray();
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      // Most objects are small: sort pointers to their members on the stack.
      constexpr size_t onStack = 32;
      const bj::key_value_pair* small[onStack];
      std::vector<const bj::key_value_pair*> large;
      const bj::key_value_pair** members = small;
      // Up to 32 members need no allocation; with 33 or more, the pointers go to the heap. They
      // stay valid because o is not changed while they are in use.
      if (o.size() > onStack) {
        large.resize(o.size());
        members = large.data();
      }
      size_t n = 0;
      for (const auto& kv : o)
        members[n++] = &kv;
      // Names are compared by byte, so "B" comes before "a". Names within an object are unique, so
      // the order is the same on each run.
      std::sort(members, members + n, [](auto* a, auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (size_t i = 0; i < n; ++i) {
        Key(members[i]->key());
        Value(members[i]->value());
      }
      return EndObject();
    }
  }
  return *this;
}

std::string Encode(const bj::value& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

// ---- Compact ----

namespace {

// A validating single-pass compactor over one JSON value.
class Compactor {
 public:
  // Reserves the input's length, which is enough unless escaping lengthens a string. The input is
  // only viewed and must outlive the Compactor.
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  // Good for one call, as the result is moved out. Output is written while the input is still
  // being checked; on failure it is dropped with the object, so no caller sees a partial text.
  std::optional<std::string> Run() {
    SkipSpace();
    if (!ParseValue(0)) return std::nullopt;
    SkipSpace();
    if (pos_ != in_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  static constexpr int maxDepth = 1000;  // deeper nesting is refused rather than recursed into

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // Near the end substr gives a shorter piece, so "tru" simply compares unequal. For "truex" the
    // word matches, and the caller then refuses the "x".
    if (in_.substr(pos_, word.size()) != word) return false;
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  bool ParseValue(int depth) {
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return ParseContainer(depth + 1, '}', true);
      case '[':
        return ParseContainer(depth + 1, ']', false);
      case '"':
        return ParseString();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Anything that starts no other value lands here and fails in Digits, including the "]"
        // after the comma in "[1,]".
        return ParseNumber();
    }
  }

  // An object (keyed: its members have names) or an array, from its opening bracket to close.
  bool ParseContainer(int depth, char close, bool keyed) {
    // The outermost container has depth 1, so 1000 levels pass and the next one is refused.
    if (depth > maxDepth) return false;
    out_.push_back(in_[pos_++]);
    SkipSpace();
    // The only place where a container may close without a member. Inside the loop each comma must
    // be followed by another member, so trailing commas fail.
    if (pos_ < in_.size() && in_[pos_] == close) {
      out_.push_back(close);
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (keyed) {
        if (pos_ >= in_.size() || in_[pos_] != '"' || !ParseString()) return false;
        SkipSpace();
        if (pos_ >= in_.size() || in_[pos_] != ':') return false;
        out_.push_back(':');
        ++pos_;
        SkipSpace();
      }
      if (!ParseValue(depth)) return false;
      SkipSpace();
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_++];
      // Written before it is checked: a wrong character makes the whole run fail, and the output
      // is thrown away.
      out_.push_back(c);
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  // Starts on the opening quote. The body is first scanned to its closing quote without writing
  // anything, then appended in one go, so that lone surrogates can be mended in between.
  bool ParseString() {
    size_t start = ++pos_;
    bool lone = false;  // a lone surrogate escape, written as \ufffd
    while (pos_ < in_.size()) {
      uint8_t c = static_cast<uint8_t>(in_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return false;
        char e = in_[pos_ + 1];
        if (e == 'u') {
          auto unit = CodeUnitAt(in_, pos_);
          if (!unit) return false;
          pos_ += 6;
          if (IsHighSurrogate(*unit)) {
            auto low = CodeUnitAt(in_, pos_);
            if (low && IsLowSurrogate(*low)) {
              pos_ += 6;
            } else {
              lone = true;
            }
          } else if (IsLowSurrogate(*unit)) {
            lone = true;
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    if (pos_ >= in_.size()) return false;
    out_.push_back('"');
    std::string_view body = in_.substr(start, pos_ - start);
    if (lone) {
      // A strict reader refuses a lone half: write what Parse reads it as.
      std::string mended(body);
      MendLoneSurrogates(mended);
      AppendStringBody(out_, mended, true);
    } else {
      AppendStringBody(out_, body, true);
    }
    out_.push_back('"');
    ++pos_;
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')
      ++pos_;
    return pos_ > start;
  }

  // Checks the JSON number grammar and copies the digits as they stand, so 1.0 and 1E5 keep their
  // form and no precision is lost. The caller makes sure that pos_ is inside the text.
  bool ParseNumber() {
    size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return false;
    // A leading zero stands alone: for "01" the number ends after "0" and the caller fails on the
    // "1".
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

bj::parse_options ParseOptions() {
  bj::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // The same limit as maxDepth in Compactor, so Parse and Compact agree on how deep a text may
  // nest.
  opt.max_depth = 1000;
  return opt;
}

Error ParseError(std::error_code ec, bool sawInput, bool incomplete) {
  // Has to be tested first, because a blank text is also reported as incomplete and would read
  // "unexpected EOF".
  if (!sawInput) return Error("EOF");
  if (incomplete) return Error("unexpected EOF");
  return Error(ec.message());
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

bool MendLoneSurrogates(std::string& text) {
  bool changed = false;
  auto lone = [&](size_t at) {
    text.replace(at + 2, 4, "fffd");
    changed = true;
  };
  size_t i = text.find('\\');
  while (i != std::string::npos) {
    size_t next = i + 2;  // past a one-character escape
    if (auto unit = CodeUnitAt(text, i)) {
      next = i + 6;
      if (IsHighSurrogate(*unit)) {
        // A high half followed by a low one is skipped as a whole, twelve characters. Otherwise
        // only the high half is replaced, and next stays at i + 6 so that the following escape is
        // judged by itself.
        auto low = CodeUnitAt(text, i + 6);
        if (low && IsLowSurrogate(*low)) {
          next = i + 12;
        } else {
          lone(i);
        }
      } else if (IsLowSurrogate(*unit)) {
        lone(i);
      }
    }
    i = next < text.size() ? text.find('\\', next) : std::string::npos;
  }
  return changed;
}

std::optional<std::string> Compact(std::string_view text) {
  return Compactor(text).Run();
}

// Texts up to this size are parsed by a parser kept per thread, whose working memory then serves
// the next text too; larger ones get a parser of their own, so no thread keeps a large buffer.
constexpr size_t reusedParserBytes = 64 << 10;

namespace {

// Boost.JSON refuses lone surrogate escapes, which are rare: texts are parsed as they stand, and
// only one that fails is looked at again with its lone halves mended.
Result<bj::value> ParseStrict(std::string_view text, bj::storage_ptr sp) {
  if (text.size() <= reusedParserBytes) {
    thread_local bj::parser reused(bj::storage_ptr(), ParseOptions());
    // Needed before each text: it clears what the last parse left, even a failed one, and sets
    // where the new value's memory comes from. A resource that sp merely points to must outlive
    // the value.
    reused.reset(std::move(sp));
    std::error_code ec;
    reused.write(text.data(), text.size(), ec);
    if (ec) return Fail(ParseError(ec, !Blank(text), ec == bj::error::incomplete));
    return reused.release();
  }
  bj::parser p(bj::storage_ptr(), ParseOptions());
  p.reset(std::move(sp));
  std::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return Fail(ParseError(ec, !Blank(text), ec == bj::error::incomplete));
  return p.release();
}

Result<bj::value> ParseFirstStrict(std::string_view text) {
  bj::parser p(bj::storage_ptr(), ParseOptions());
  std::error_code ec;
  // Unlike write, write_some stops after the first complete value without an error, so "1 2" gives
  // 1.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return Fail(ParseError(ec, !Blank(text), ec == bj::error::incomplete));
  return p.release();
}

bool MayHoldSurrogateEscape(std::string_view text) {
  return text.find("\\u") != std::string_view::npos;
}

}  // namespace

Result<bj::value> Parse(std::string_view text) {
  return Parse(text, bj::storage_ptr());
}

Result<bj::value> Parse(std::string_view text, bj::storage_ptr sp) {
  // sp is passed as a copy here because the second attempt may still need it.
  auto v = ParseStrict(text, sp);
  if (v || !MayHoldSurrogateEscape(text)) return v;
  std::string mended(text);
  if (!MendLoneSurrogates(mended)) return v;
  auto again = ParseStrict(mended, std::move(sp));
  // If the mended text fails too, the first error is returned, as it is about the text the caller
  // passed.
  return again ? again : v;
}

Result<bj::value> ParseMending(std::string& text) {
  auto v = ParseStrict(text, bj::storage_ptr());
  if (v || !MayHoldSurrogateEscape(text)) return v;
  std::string mended = text;
  if (!MendLoneSurrogates(mended)) return v;
  auto again = ParseStrict(mended, bj::storage_ptr());
  if (!again) return v;
  // Replaced only once the mended copy has parsed, so on failure the caller's text is as it was.
  text = std::move(mended);
  return again;
}

Result<bj::value> ParseFirst(std::string_view text) {
  auto v = ParseFirstStrict(text);
  if (v || !MayHoldSurrogateEscape(text)) return v;
  std::string mended(text);
  // Mends the whole copy, including whatever follows the first value. The caller's text is not
  // touched.
  if (!MendLoneSurrogates(mended)) return v;
  auto again = ParseFirstStrict(mended);
  return again ? again : v;
}

std::string StringOr(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

std::optional<int64_t> AsInt64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Large positive numbers are held as uint64. 9223372036854775807 still fits and is converted;
  // one more gives nullopt instead of wrapping to a negative number.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

int64_t Int64Or(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // A missing member, a double, a number out of range and a real 0 all give 0; callers that must
  // tell them apart need ReadInt64 or AsInt64.
  return AsInt64(it->value()).value_or(0);
}

bool ReadString(const bj::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // Success does not mean that out was set: it keeps what the caller put there, which serves as
  // the default. The other Read functions work the same way.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool ReadOptString(const bj::object& o, std::string_view key, std::optional<std::string>& out) {
  auto it = o.find(key);
  // A null does not reset out, so a value set beforehand survives it.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool ReadBool(const bj::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

bool ReadInt64(const bj::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  auto v = AsInt64(it->value());
  // Written as 5.0 or 5e0 the number is parsed as a double, so it fails here, and out keeps its
  // old value.
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace velk::json
