// JSON replies and request bodies of every API handler. Internal to the API subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/http.h"
#include "common/json.h"
#include "common/types.h"
#include "store/store.h"

namespace velk {

// The most decodeBody reads of a request body.
inline constexpr size_t maxBodyBytes = 1 << 20;

// Sends already-encoded JSON: "Content-Type: application/json", the status, the text and "\n".
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
// The same, taking the text over (the line break is appended to it).
void writeJSONText(http::ResponseWriter& w, int status, std::string&& json);

// Sends v as JSON; T is written by an overload of Write(json::Writer&, const T&).
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  json::Writer jw;
  Write(jw, v);
  writeJSONText(w, status, jw.Take());
}

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const std::vector<T>& list) {
  json::Writer jw;
  jw.BeginArray();
  for (const auto& v : list)
    Write(jw, v);
  jw.EndArray();
  writeJSONText(w, status, jw.Take());
}

// Sends {"error": msg}.
void writeError(http::ResponseWriter& w, int status, std::string_view msg);

// {"ok":true}, the answer of a command with nothing to return.
struct okReply {};
void Write(json::Writer& w, const okReply&);

// Reads one JSON value from the body (at most maxBodyBytes) and hands its members to decode,
// which fills the handler's request record and fails on a member of the wrong type. A body of
// null leaves the record as it is. On any failure the 400 "invalid JSON body: ..." reply has
// been sent and false is returned.
template <class Decode>
http::awaitable<bool> decodeBody(http::ResponseWriter& w, http::Request& r, Decode decode);

namespace detail {
// The decoding behind decodeBody: the failure's description, or nothing.
Status decodeBodyText(std::string_view body,
                      const std::function<Status(const boost::json::object&)>& decode);

// One element of the events endpoint's reply: the members of the stored payload (none when it
// is not a JSON object), with "v", "sessionId", "seq", "ts" and "type" taken from the stored
// record laid over them, every object's members in ascending byte order of their names.
// The payload's parsed form is allocated from sp when given (a resource the caller reuses).
// Members the writer would write as they stand are copied from the payload, without parsing it
// as a whole.
void writeEventObject(json::Writer& w, const EventView& e, boost::json::storage_ptr sp = {});
// The same, always by parsing the whole payload: what writeEventObject's copies must match.
void writeEventObjectParsed(json::Writer& w, const EventView& e, boost::json::storage_ptr sp = {});
}  // namespace detail

template <class Decode>
http::awaitable<bool> decodeBody(http::ResponseWriter& w, http::Request& r, Decode decode) {
  auto body = co_await r.ReadBody(maxBodyBytes);
  Status st = body ? detail::decodeBodyText(*body, decode) : Status(Fail(body.error()));
  if (!st) {
    writeError(w, 400, "invalid JSON body: " + st.error().message());
    co_return false;
  }
  co_return true;
}

// Strict readers for request records: a member of another type fails with a description.
Status readStringField(const boost::json::object& o, std::string_view key, std::string& out);

}  // namespace velk
