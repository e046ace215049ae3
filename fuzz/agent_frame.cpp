// The agent envelope: detail::decodeFrame on arbitrary bytes.
#include <boost/json.hpp>

#include "common/json.h"
#include "fuzz/fuzz.h"
#include "hub/hub.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto f = detail::decodeFrame(in);
  auto v = json::Parse(in);
  // Exactly the JSON objects (and null) are envelopes.
  fuzz::Check(f.has_value() == (v && (v->is_object() || v->is_null())), "decodeFrame accepts");
  if (!f) return 0;
  std::string mended = in;
  json::MendLoneSurrogates(mended);
  fuzz::Check(f->raw == mended, "the raw message is kept, lone surrogate escapes mended");
  if (v->is_null()) {
    fuzz::Check(f->typ.empty() && f->sessionID.empty() && f->seq == 0 && f->ts == 0,
                "null is an empty envelope");
    return 0;
  }
  // A member of another type leaves the zero value; an integer keeps its exact value.
  const auto& o = v->get_object();
  for (auto [key, got] : {std::pair{"seq", f->seq}, std::pair{"ts", f->ts}}) {
    const boost::json::value* m = o.if_contains(key);
    int64_t want = m ? json::AsInt64(*m).value_or(0) : 0;
    fuzz::Check(got == want, "integer member", key);
  }
  return 0;
}
