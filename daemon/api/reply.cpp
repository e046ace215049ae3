#include "api/reply.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/env.h"

namespace velk {

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

// Sends the same bytes as the overload above, but adds the line break to the caller's buffer and
// moves that on, which spares a copy of a large reply.
void writeJSONText(http::ResponseWriter& w, int status, std::string&& json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  json.push_back('\n');
  w.WriteOwned(std::move(json));
}

void writeJSONText(http::ResponseWriter& w, int status, std::vector<std::string>&& json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  for (auto& part : json)
    w.WriteOwned(std::move(part));
  w.Write("\n");
}

void writeError(http::ResponseWriter& w, int status, std::string_view msg) {
  json::Writer jw(msg.size() + 16);
  jw.BeginObject().Member("error", msg).EndObject();
  writeJSONText(w, status, jw.Take());
}

void Write(json::Writer& w, const okReply&) {
  w.BeginObject().Member("ok", true).EndObject();
}

void writeFailure(http::ResponseWriter& w, const Error& e,
                  std::initializer_list<FailureReply> known) {
  // The first matching entry wins, so order matters if an error can match two. An error that
  // matches none is answered 500 with its own message.
  for (const auto& k : known) {
    if (e.Is(k.sentinel)) {
      writeError(w, k.status, k.text.empty() ? e.message() : k.text);
      return;
    }
  }
  writeError(w, 500, e.message());
}

namespace detail {

Status decodeBodyText(std::string_view body,
                      const std::function<Status(const boost::json::object&)>& decode) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  // A body of null succeeds without calling decode, so the caller's variables keep their initial
  // values; decodeRequiredString then answers 400 for its empty string.
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return Failf("json: cannot unmarshal {} into the request object", v->is_array()    ? "array"
                                                                      : v->is_string() ? "string"
                                                                      : v->is_bool()   ? "bool"
                                                                                       : "number");
  }
  return decode(v->get_object());
}

namespace {

// The five envelope members, in byte order of their names.
enum Envelope { Seq, SessionID, TS, Type, V };
constexpr std::string_view envelopeNames[] = {"seq", "sessionId", "ts", "type", "v"};

// Whether key is one of envelopeNames: a test per member of every event, so by length first.
constexpr bool isEnvelopeName(std::string_view key) {
  switch (key.size()) {
    case 1:
      return key == "v";
    case 2:
      return key == "ts";
    case 3:
      return key == "seq";
    case 4:
      return key == "type";
    case 9:
      return key == "sessionId";
    default:
      return false;
  }
}
static_assert(std::ranges::all_of(envelopeNames, isEnvelopeName));

void writeEnvelopeMember(json::Writer& w, const EventView& e, int member) {
  switch (member) {
    case Seq:
      w.Int(e.Seq);
      break;
    case SessionID:
      w.String(e.SessionID);
      break;
    case TS:
      w.Int(e.TS);
      break;
    case Type:
      w.String(e.Type);
      break;
    case V:
      w.Int(1);
      break;
  }
}

// Reads the top level of a stored payload for writeEventObject's copy path: each member's key
// and the text of its value, and whether the writer would write that value exactly as it
// stands. Values it would not (numbers other than small integers, strings with escapes or
// non-ASCII bytes, arrays, objects) are only delimited; they are parsed alone. Anything else
// (not an object, a key with bytes other than plain ASCII, a value nested nearly as deep as the
// parser allows, text that is not JSON) makes it give up: the whole payload is parsed instead.
class TopLevel {
 public:
  struct Member {
    std::string_view key;
    std::string_view text;
    bool asIs;
  };

  // A payload's members live beside the encoder, not on the heap, unless there are many.
  using Members = boost::container::small_vector<Member, 16>;

  explicit TopLevel(std::string_view in) : in_(in) {}

  bool Read(Members& out) {
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        Member m;
        if (!key(m.key)) return false;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
        if (!value(m)) return false;
        out.push_back(m);
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return false;
        skipSpace();
      }
    }
    skipSpace();
    return pos_ == in_.size();
  }

 private:
  // The parser's depth limit less a margin: a value parsed alone sits one level higher than in
  // its payload, so only values well inside the limit may be.
  static constexpr int maxNesting = 900;

  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    size_t start = pos_;
    pos_ = json::SkipPlain(in_, pos_);
    if (!take('"')) return false;
    out = in_.substr(start, pos_ - 1 - start);
    return true;
  }
  bool value(Member& m) {
    size_t start = pos_;
    if (pos_ == in_.size()) return false;
    char c = in_[pos_];
    bool ok;
    if (c == '"') {
      ok = string(m.asIs);
    } else if (c == '{' || c == '[') {
      m.asIs = false;
      ok = nested();
    } else if (c == 't' || c == 'f' || c == 'n') {
      m.asIs = true;
      ok = literal("true") || literal("false") || literal("null");
    } else {
      ok = number(m.asIs);
    }
    m.text = in_.substr(start, pos_ - start);
    return ok;
  }
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // A string; asIs when it is plain bytes only.
  bool string(bool& asIs) {
    ++pos_;
    asIs = true;
    for (;;) {
      pos_ = json::SkipPlain(in_, pos_);
      if (pos_ >= in_.size()) return false;
      char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      asIs = false;
      pos_ += c == '\\' ? 2 : 1;
    }
  }
  // An integer of up to 18 digits without a leading zero, which the writer writes back as it
  // stands, is asIs; any other number is delimited for the parser.
  bool number(bool& asIs) {
    size_t start = pos_;
    bool negative = take('-');
    size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')
      ++pos_;
    size_t n = pos_ - digits;
    asIs = n > 0 && n <= 18 && (in_[digits] != '0' || (n == 1 && !negative));
    while (pos_ < in_.size() &&
           (std::isdigit(static_cast<unsigned char>(in_[pos_])) || in_[pos_] == '.' ||
            in_[pos_] == 'e' || in_[pos_] == 'E' || in_[pos_] == '+' || in_[pos_] == '-')) {
      asIs = false;
      ++pos_;
    }
    return pos_ > start;
  }
  // An array or object, delimited by its brackets outside strings.
  bool nested() {
    int depth = 0;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '"') {
        bool plain;
        if (!string(plain)) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        if (++depth > maxNesting) return false;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// writeEventObject without parsing the payload as a whole: members whose value the writer
// would write as it stands are copied, the others parsed one by one. False, with nothing
// written, when the payload is not one it can read this way.
bool writeEventObjectCopying(json::Writer& w, const EventView& e, boost::json::storage_ptr sp) {
  using Member = TopLevel::Member;
  TopLevel::Members members;
  if (!TopLevel(e.Payload).Read(members)) return false;
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const Member& m) { return isEnvelopeName(m.key); }),
                members.end());
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  // A key given twice is left to the parser's rule for duplicates.
  for (size_t i = 1; i < members.size(); ++i) {
    if (members[i - 1].key == members[i].key) return false;
  }
  std::vector<boost::json::value> parsed;  // allocated only for a value that needs it
  for (const auto& m : members) {
    if (m.asIs) continue;
    auto v = json::Parse(m.text, sp);
    if (!v) return false;
    parsed.push_back(std::move(*v));
  }

  w.BeginObject();
  size_t next = 0;  // of parsed
  int envelope = 0;
  auto envelopeUpTo = [&](std::string_view key) {
    while (envelope < 5 && envelopeNames[envelope] < key) {
      w.PlainKey(envelopeNames[envelope]);
      writeEnvelopeMember(w, e, envelope++);
    }
  };
  for (const auto& m : members) {
    envelopeUpTo(m.key);
    w.PlainKey(m.key);
    if (m.asIs) {
      w.Raw(m.text);
    } else {
      w.Value(parsed[next++]);
    }
  }
  for (; envelope < 5; ++envelope) {
    w.PlainKey(envelopeNames[envelope]);
    writeEnvelopeMember(w, e, envelope);
  }
  w.EndObject();
  return true;
}

}  // namespace

void writeEventObject(json::Writer& w, const EventView& e, boost::json::storage_ptr sp) {
  if (!writeEventObjectCopying(w, e, sp)) writeEventObjectParsed(w, e, std::move(sp));
}

void writeEventObjectParsed(json::Writer& w, const EventView& e, boost::json::storage_ptr sp) {
  struct Member {
    std::string_view key;
    const boost::json::value* value;  // nullptr: an envelope member
    int envelope;
  };
  auto parsed = json::Parse(e.Payload, std::move(sp));
  const boost::json::object* payload =
      parsed && parsed->is_object() ? &parsed->get_object() : nullptr;

  std::vector<Member> members;
  members.reserve((payload ? payload->size() : 0) + 5);
  if (payload) {
    for (const auto& kv : *payload) {
      std::string_view key = kv.key();
      if (!isEnvelopeName(key)) members.push_back({key, &kv.value(), -1});
    }
  }
  for (int i = 0; i < 5; ++i)
    members.push_back({envelopeNames[i], nullptr, i});
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });

  w.BeginObject();
  for (const auto& m : members) {
    w.Key(m.key);
    if (m.value) {
      w.Value(*m.value);
    } else {
      writeEnvelopeMember(w, e, m.envelope);
    }
  }
  w.EndObject();
}

}  // namespace detail

http::awaitable<std::optional<std::string>> decodeRequiredString(http::ResponseWriter& w,
                                                                 http::Request& r,
                                                                 std::string_view name) {
  std::string value;
  bool ok = co_await decodeBody(
      w, r, [&](const boost::json::object& o) { return readStringField(o, name, value); });
  if (!ok) co_return std::nullopt;
  if (TrimSpace(value).empty()) {
    writeError(w, 400, fmt::format("{} required", name));
    co_return std::nullopt;
  }
  // Returned untrimmed, though the test above trims.
  co_return value;
}

Status readStringField(const boost::json::object& o, std::string_view key, std::string& out) {
  if (json::ReadString(o, key, out)) return {};
  return Failf("json: cannot unmarshal a non-string into field \"{}\" of type string", key);
}

}  // namespace velk
