// The one JSON writer of the daemon, and the helpers that read JSON with the daemon's rules.
//
// Every byte the daemon sends as JSON comes from Writer: compact, "<", ">" and "&" as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd, control characters as
// \n, \r, \t or \u00XX. 64-bit integers are written exactly; doubles in the shortest form that
// reads back to the same value (fixed notation from 1e-6 up to 1e21, exponent form outside).
// Records write their members in declaration order; parsed values (Value) write object members in
// ascending byte order of their names, recursively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

#include <boost/json/storage_ptr.hpp>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace velk::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);  // inside an object, before each value
  // The same for a name the caller knows to be plain (SkipPlain passes all of it): copied as it
  // stands, for the hot paths that write the same few names again and again.
  Writer& PlainKey(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A parsed value; object members in ascending byte order of their names.
  Writer& Value(const boost::json::value& v);
  // Text that is already valid JSON written by this writer's rules (for example Compact output).
  Writer& Raw(std::string_view json);

  // Shorthands for one member: Key(name) then the value.
  Writer& Member(std::string_view name, std::string_view s) { return Key(name).String(s); }
  Writer& Member(std::string_view name, const char* s) { return Key(name).String(s); }
  Writer& Member(std::string_view name, int64_t v) { return Key(name).Int(v); }
  Writer& Member(std::string_view name, bool v) { return Key(name).Bool(v); }
  Writer& NullableMember(std::string_view name,
                         const std::optional<std::string>& s);  // null if none

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  template <class Integer>
  Writer& Integral(Integer v);  // Int and Uint
  std::string out_;
  bool open_ = false;        // a container is open
  bool first_ = false;       // and has no member yet
  std::vector<bool> outer_;  // first_ of each container around the open one, innermost last
  bool afterKey_ = false;
};

// Appends s as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// The position of the first byte at or after i that AppendString does not copy as it stands
// (control characters, the quote, the backslash, "<", ">", "&" and bytes of 0x80 and above), or
// s.size() when there is none.
size_t SkipPlain(std::string_view s, size_t i);
// Appends a double as described above. Infinities and NaN, which JSON cannot carry, become null.
void AppendDouble(std::string& out, double v);

// The whole value written with Writer::Value.
std::string Encode(const boost::json::value& v);

// The same JSON text without insignificant white space, strings re-escaped by the writer's rules
// (existing escapes kept, lone surrogate escapes as \ufffd), numbers and member order as they
// stand. nullopt when text is not one valid JSON value.
std::optional<std::string> Compact(std::string_view text);

// Rewrites in place every escape of a lone UTF-16 surrogate (a \uD800-\uDFFF that is not a high
// half directly followed by the escape of a low half) as \ufffd. JSON allows such escapes and
// JavaScript's JSON.parse reads them (an agent that cuts a string inside an emoji writes one),
// but UTF-8 cannot carry a lone half: U+FFFD is what a JavaScript program gets when it encodes
// such a string as UTF-8. Every backslash is taken to begin an escape, which holds wherever one
// may stand in valid JSON; the text keeps its length. True when anything changed.
bool MendLoneSurrogates(std::string& text);

// Parses one JSON text (the whole input, white space around it allowed). Invalid UTF-8 inside
// strings is accepted, as the daemon's peers may send it; the writer replaces it on the way out.
// A lone surrogate escape reads as U+FFFD (see MendLoneSurrogates).
Result<boost::json::value> Parse(std::string_view text);
// The same, and when text holds a lone surrogate escape, text is mended in place (so that what is
// kept of it reads the same everywhere).
Result<boost::json::value> ParseMending(std::string& text);
// The same, the value's memory taken from sp (for example a monotonic resource reused per item).
Result<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr sp);

// Parses the first JSON value of text and ignores what follows it. An empty or blank text fails
// with "EOF"; a value cut short with "unexpected EOF".
Result<boost::json::value> ParseFirst(std::string_view text);

// Member readers with the zero-value rule: a member that is missing, null or of another type
// gives the zero value.
std::string StringOr(const boost::json::object& o, std::string_view key);
int64_t Int64Or(const boost::json::object& o, std::string_view key);

// Strict member readers for records: a missing or null member leaves out untouched and succeeds;
// a member of another type fails. Integers must be written as integers that fit in 64 bits.
bool ReadString(const boost::json::object& o, std::string_view key, std::string& out);
bool ReadOptString(const boost::json::object& o, std::string_view key,
                   std::optional<std::string>& out);
bool ReadBool(const boost::json::object& o, std::string_view key, bool& out);
bool ReadInt64(const boost::json::object& o, std::string_view key, int64_t& out);

// The value as a signed 64-bit integer when it is one (not a double, not out of range).
std::optional<int64_t> AsInt64(const boost::json::value& v);

}  // namespace velk::json
