// The JSON writer on arbitrary bytes: Writer::String, json::Compact and Writer::Value must always
// give valid JSON (valid UTF-8, "<", ">", "&", U+2028 and U+2029 escaped) of the same value.
// The first byte picks the function; the rest is its input.
#include <boost/json.hpp>

#include "common/json.h"
#include "fuzz/fuzz.h"

using namespace velk;
namespace bj = boost::json;

namespace {

void CheckSafe(std::string_view out) {
  fuzz::Check(out.find_first_of("<>&") == std::string_view::npos, "< > & are escaped", out);
  fuzz::Check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
                  out.find("\xE2\x80\xA9") == std::string_view::npos,
              "U+2028 and U+2029 are escaped", out);
  for (char c : out) {
    fuzz::Check(static_cast<unsigned char>(c) >= 0x20, "no raw control characters", out);
  }
}

// out must read back as want.
void CheckSameValue(std::string_view out, const bj::value& want) {
  CheckSafe(out);
  bj::value back;
  fuzz::Check(fuzz::StrictParse(out, back), "the output is valid JSON", out);
  fuzz::Check(fuzz::Same(back, want), "the output has the same value", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      json::Writer w;
      w.BeginArray().String(in).EndArray();
      CheckSameValue(w.str(), fuzz::Written(bj::array{bj::string(in)}));
      break;
    }
    case 1: {
      // The daemon compacts what Parse accepted. Compact may take more (exponents beyond
      // Boost.JSON's reach), never less, and never gives what a strict reader refuses.
      auto compact = json::Compact(in);
      auto parsed = json::Parse(in);
      if (parsed) {
        fuzz::Check(compact.has_value(), "Compact accepts what Parse accepts");
        // Compact keeps numbers as written and members in their order (duplicates too), so
        // its output reads as the input does once its invalid UTF-8 is replaced.
        auto want = json::Parse(fuzz::SanitizeUTF8(in));
        fuzz::Check(want.has_value(), "the input with its UTF-8 mended still parses");
        CheckSameValue(*compact, *want);
      } else if (compact) {
        CheckSafe(*compact);
        bj::value back;
        bool overflow = parsed.error().message() == "exponent overflow";
        fuzz::Check(overflow || fuzz::StrictParse(*compact, back),
                    "Compact gives only JSON a strict reader takes", *compact);
      }
      break;
    }
    case 2: {
      auto parsed = json::Parse(in);
      if (!parsed) break;
      json::Writer w;
      w.Value(*parsed);
      CheckSameValue(w.str(), fuzz::Written(*parsed));
      break;
    }
  }
  return 0;
}
