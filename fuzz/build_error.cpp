// The image build's output scan: extractBuildError on arbitrary bytes.
#include <boost/json.hpp>

#include "common/json.h"
#include "docker/image.h"
#include "fuzz/fuzz.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string got = extractBuildError(in);
  if (got.empty()) return 0;
  // A message is only ever one that a line of the output carries.
  bool found = false;
  size_t i = 0;
  while (!found && i <= in.size()) {
    size_t j = std::min(in.find('\n', i), in.size());
    auto v = json::Parse(in.substr(i, j - i));
    i = j + 1;
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    if (auto* e = o.if_contains("error"); e && e->is_string() && e->get_string() == got)
      found = true;
    if (auto* d = o.if_contains("errorDetail"); d && d->is_object()) {
      if (auto* m = d->get_object().if_contains("message");
          m && m->is_string() && m->get_string() == got)
        found = true;
    }
  }
  fuzz::Check(found, "the error message comes from a line of the output", got);
  return 0;
}
