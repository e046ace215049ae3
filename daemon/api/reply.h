// JSON replies and request bodies of every API handler. Internal to the API subsystem.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
// The same for text in parts, which are sent one after another as they are.
void writeJSONText(http::ResponseWriter& w, int status, std::vector<std::string>&& json);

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

// The reply to one expected failure: when the error is sentinel or wraps it, status with text,
// or with the error's own message when text is empty.
struct FailureReply {
  const Error& sentinel;
  int status;
  std::string text;
};

// Sends the reply to a failure: that of the first of known whose sentinel the error is, or 500
// with the error's own message.
void writeFailure(http::ResponseWriter& w, const Error& e,
                  std::initializer_list<FailureReply> known = {});

// Sends the outcome of a call: status with the value as JSON ({"ok":true} for a Status, whose
// status is 200 when not given), or the failure as writeFailure sends it.
template <class T>
void writeResult(http::ResponseWriter& w, int status, const Result<T>& result,
                 std::initializer_list<FailureReply> known = {}) {
  if (!result) {
    writeFailure(w, result.error(), known);
  } else if constexpr (std::is_void_v<T>) {
    writeJSON(w, status, okReply{});
  } else {
    writeJSON(w, status, *result);
  }
}
inline void writeResult(http::ResponseWriter& w, const Status& st,
                        std::initializer_list<FailureReply> known = {}) {
  writeResult(w, 200, st, known);
}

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

// Reads a body whose one member is the string name and requires a value that is not blank:
// the value as received, untrimmed, or nullopt once the 400 reply has been sent
// ("invalid JSON body: ..." as decodeBody sends it, or "<name> required").
http::awaitable<std::optional<std::string>> decodeRequiredString(http::ResponseWriter& w,
                                                                 http::Request& r,
                                                                 std::string_view name);

// Strict readers for request records: a member of another type fails with a description.
Status readStringField(const boost::json::object& o, std::string_view key, std::string& out);

}  // namespace velk
