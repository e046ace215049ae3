// The events endpoint's re-encoding: the stored payload parsed, the five envelope members laid
// over it, written, and parsed again; the copying path must write the same bytes as parsing the
// whole payload. Input: 8 bytes of seq, 8 of ts, then the session identifier, a NUL, the type, a
// NUL, and the payload.
#include <cstring>

#include <boost/json.hpp>

#include "api/reply.h"
#include "common/json.h"
#include "fuzz/fuzz.h"

using namespace velk;
namespace bj = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  Event e;
  std::memcpy(&e.Seq, data, 8);
  std::memcpy(&e.TS, data + 8, 8);
  std::string_view rest(reinterpret_cast<const char*>(data) + 16, size - 16);
  auto parts = fuzz::SplitMessages(rest, 3);
  e.SessionID = parts[0];
  if (parts.size() > 1) e.Type = parts[1];
  if (parts.size() > 2) e.Payload = parts[2];

  EventView view{e.SessionID, e.Seq, e.TS, e.Type, e.Payload};
  json::Writer w;
  detail::writeEventObject(w, view);
  json::Writer parsed;
  detail::writeEventObjectParsed(parsed, view);
  fuzz::Check(w.str() == parsed.str(), "copying members writes what parsing them writes", w.str());

  bj::object want;
  if (auto v = json::Parse(e.Payload); v && v->is_object()) want = v->get_object();
  want["v"] = 1;
  want["sessionId"] = e.SessionID;
  want["seq"] = e.Seq;
  want["ts"] = e.TS;
  want["type"] = e.Type;

  bj::value back;
  fuzz::Check(fuzz::StrictParse(w.str(), back), "the event object is valid JSON", w.str());
  fuzz::Check(back.is_object(), "the event is an object", w.str());
  fuzz::Check(fuzz::Same(back, fuzz::Written(want)), "the event has the payload's value", w.str());
  // The envelope is exact, whatever the payload held under those names.
  const auto& o = back.get_object();
  fuzz::Check(json::AsInt64(o.at("seq")) == e.Seq && json::AsInt64(o.at("ts")) == e.TS &&
                  json::AsInt64(o.at("v")) == 1,
              "the envelope numbers are exact", w.str());
  return 0;
}
