// Request bodies: detail::decodeBodyText with a record of one string member, as the prompt and
// connect endpoints declare.
#include <boost/json.hpp>

#include "api/reply.h"
#include "fuzz/fuzz.h"

using namespace velk;

// Runs the same bytes through decodeBodyText and json::ParseFirst; the kind of value the latter
// finds decides which outcome is demanded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A non-empty start value tells a record left alone from one filled with an empty string:
  // {"message":""} must end as "", {} as "untouched".
  std::string message = "untouched";
  bool decoded = false;
  auto st = detail::decodeBodyText(in, [&](const boost::json::object& o) {
    decoded = true;
    return readStringField(o, "message", message);
  });
  auto first = json::ParseFirst(in);
  if (!first) {
    fuzz::Check(!st && !decoded, "a body that is not JSON is refused");
    // Check aborts on failure, so st surely holds an error here.
    fuzz::Check(!st.error().message().empty(), "a refusal says why");
    return 0;
  }
  if (first->is_null()) {
    fuzz::Check(st && !decoded && message == "untouched", "null leaves the record untouched");
    return 0;
  }
  if (!first->is_object()) {
    fuzz::Check(!st && !decoded, "only an object fills a record");
    return 0;
  }
  const boost::json::value* m = first->get_object().if_contains("message");
  // A null member counts as absent, so {"message":null} must succeed and keep the start value,
  // while {"message":5} must fail.
  if (m && !m->is_null() && !m->is_string()) {
    fuzz::Check(!st, "a member of another type is refused");
  } else {
    fuzz::Check(st.has_value(), "a well-typed object is accepted");
    std::string want = m && m->is_string() ? std::string(m->get_string()) : "untouched";
    fuzz::Check(message == want, "the member is read as sent");
  }
  return 0;
}
