/*
 * Turns results and errors into JSON replies, and request bodies into checked values. Failures
 * pass from writeFailure through writeError to writeJSONText, which ends each body with a line
 * break. In the other direction, decodeRequiredString reads one string field of the body and
 * answers a blank one itself, so its callers simply return on nullopt. writeEventObject stands
 * apart: it merges an event's payload with its envelope into one object.
 */
#include "api/reply.h"

#include <algorithm>
#include <vector>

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

void writeEventObject(json::Writer& w, const Event& e, boost::json::storage_ptr sp) {
  // The five envelope members, in byte order of their names.
  enum Envelope { Seq, SessionID, TS, Type, V };
  // The index is the Envelope value, so both must stay in the same order.
  static constexpr std::string_view envelope[] = {"seq", "sessionId", "ts", "type", "v"};
  // Key and value point into the parsed payload, which must outlive the list.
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
      // The envelope wins over a payload member of the same name: {"type":"x","text":"hi"} comes
      // out as seq, sessionId, text, ts, type, v, with the event's own type. A payload that is not
      // an object leaves just the five envelope members.
      if (std::find(std::begin(envelope), std::end(envelope), key) == std::end(envelope)) {
        members.push_back({key, &kv.value(), -1});
      }
    }
  }
  for (int i = 0; i < 5; ++i)
    members.push_back({envelope[i], nullptr, i});
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });

  w.BeginObject();
  for (const auto& m : members) {
    w.Key(m.key);
    if (m.value) {
      w.Value(*m.value);
      continue;
    }
    switch (m.envelope) {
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
