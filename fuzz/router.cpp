// The route matcher with path cleaning and percent-decoding: the daemon's two route tables and
// an arbitrary request line ("METHOD TARGET"). Every request gets exactly one answer; a redirect
// leads to a clean path that is not redirected again; wildcards come back decoded.
#include "api/router.h"
#include "api/api.h"
#include "fuzz/fuzz.h"

using namespace velk;
using detail::Mux;

namespace {

http::Handler Named() {
  return [](http::ResponseWriter&, http::Request&) -> http::awaitable<void> { co_return; };
}

// The daemon's own route table, each route with a handler that does nothing.
struct Tables {
  Mux api, outer;
  Tables() {
    for (const auto& route : Api::ApiRoutes())
      api.Handle(route.pattern, Named());
    for (const auto& route : Api::UpgradeRoutes())
      outer.Handle(route.pattern, Named());
    outer.Handle(Api::apiSubtree, Named());
    outer.Handle(Api::webSubtree, Named());
  }
};

// A request for target as the HTTP layer builds it; false when it would refuse the target.
bool MakeRequest(std::string method, std::string_view target, http::Request& r) {
  if (target.empty() || target.front() != '/') return false;
  r = http::Request();
  r.method = std::move(method);
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  auto decoded = http::PercentDecode(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  for (std::string_view dot : {"/./", "/../"}) {
    if (p.find(dot) != std::string_view::npos) return false;
  }
  return !(p.ends_with("/.") || p.ends_with("/.."));
}

void CheckTable(const Mux& mux, const http::Request& r, bool catchAll) {
  auto m = mux.Find(r.method, r);
  int answers = (m.handler != nullptr) + !m.redirect.empty() + !m.allow.empty() + m.notFound;
  fuzz::Check(answers == 1, "exactly one answer", r.method + " " + r.rawPath);
  if (catchAll) {
    fuzz::Check(m.handler || !m.redirect.empty(), "the outer table never answers 404 or 405",
                r.rawPath);
  }
  if (!m.redirect.empty()) {
    std::string_view loc = m.redirect;
    std::string_view locPath = loc.substr(0, loc.find('?'));
    fuzz::Check(IsClean(locPath), "a redirect leads to a clean path", m.redirect);
    http::Request next;
    if (MakeRequest(r.method, loc, next)) {
      auto again = mux.Find(next.method, next);
      fuzz::Check(again.redirect.empty(), "a redirect is not redirected again",
                  r.rawPath + " -> " + m.redirect + " -> " + again.redirect);
    }
  }
  for (const auto& [name, value] : m.values) {
    fuzz::Check(name == "id", "only {id} is a wildcard", name);
    fuzz::Check(!value.empty(), "a wildcard is never empty", r.rawPath);
    fuzz::Check(r.path.find(value) != std::string::npos, "a wildcard is a decoded segment",
                r.rawPath);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tables tables;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t blank = in.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string method(in.substr(0, blank));
  std::string_view target = in.substr(blank + 1);

  std::string cleaned = detail::cleanPath(target);
  fuzz::Check(IsClean(cleaned), "cleanPath gives a clean path", cleaned);
  fuzz::Check(detail::cleanPath(cleaned) == cleaned, "cleanPath is idempotent", cleaned);

  http::Request r;
  if (!MakeRequest(std::move(method), target, r)) return 0;
  CheckTable(tables.outer, r, true);
  CheckTable(tables.api, r, false);
  return 0;
}
