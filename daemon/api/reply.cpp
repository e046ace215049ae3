#include "api/reply.h"

namespace velk {

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void writeError(http::ResponseWriter& w, int status, std::string_view msg) {
  json::Writer jw(msg.size() + 16);
  jw.BeginObject().Member("error", msg).EndObject();
  writeJSONText(w, status, jw.str());
}

void Write(json::Writer& w, const okReply&) {
  w.BeginObject().Member("ok", true).EndObject();
}

namespace detail {

Status decodeBodyText(std::string_view body,
                      const std::function<Status(const boost::json::object&)>& decode) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return Failf("json: cannot unmarshal {} into the request object", v->is_array()    ? "array"
                                                                      : v->is_string() ? "string"
                                                                      : v->is_bool()   ? "bool"
                                                                                       : "number");
  }
  return decode(v->get_object());
}

void writeEventObject(json::Writer& w, const Event& e) {
  boost::json::object frameMap;
  if (auto v = json::Parse(e.Payload); v && v->is_object()) frameMap = std::move(v->get_object());
  frameMap["v"] = 1;
  frameMap["sessionId"] = e.SessionID;
  frameMap["seq"] = e.Seq;
  frameMap["ts"] = e.TS;
  frameMap["type"] = e.Type;
  w.Value(boost::json::value(std::move(frameMap)));
}

}  // namespace detail

Status readStringField(const boost::json::object& o, std::string_view key, std::string& out) {
  if (json::ReadString(o, key, out)) return {};
  return Failf("json: cannot unmarshal a non-string into field \"{}\" of type string", key);
}

}  // namespace velk
