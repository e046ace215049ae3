/*
 * Turns a request into a handler call, a redirect, a 404 or a 405. Routes sit in one vector in
 * order of registration, and a lookup scans it from end to end. Find cleans the raw path, lets
 * Best pick a route and settles redirects before handlers; AsHandler sends what Find decided. A
 * match points into that vector, so registration has to be over before requests are served.
 */
#include "api/router.h"

#include <algorithm>
#include <memory>
#include <set>

#include "common/path.h"

namespace velk::detail {

namespace {

// The segments are views into path, so its text must outlive them. The first character is dropped
// unread, on the premise that it is a slash.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  // "/a/b/" gives "a", "b", "" : the empty last segment marks the trailing slash.
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MethodMatches(const std::string& pattern, std::string_view method) {
  return pattern.empty() || pattern == method || (pattern == "GET" && method == "HEAD");
}

}  // namespace

std::string cleanPath(std::string_view p) {
  return CleanUrlPath(p);
}

// "GET /a/{id}" is stored as method "GET", segments "a" and "{id}" and one wildcard. A repeated
// pattern is not refused: Best keeps the one registered first.
void Mux::Handle(std::string_view pattern, http::Handler handler) {
  Route r;
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, blank));
    pattern.remove_prefix(blank + 1);
  }
  r.path = std::string(pattern);
  r.subtree = pattern.ends_with('/');
  for (auto seg : SplitSegments(pattern)) {
    r.segments.emplace_back(seg);
    if (seg.starts_with('{')) ++r.wildcards;
  }
  if (r.subtree && !r.segments.empty()) r.segments.pop_back();  // the trailing "" marker
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Mux::PathMatches(const Route& route, const std::vector<std::string_view>& segs,
                      std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* values) const {
  if (route.subtree) return path.starts_with(route.path);  // subtrees have no wildcards
  if (segs.size() != route.segments.size()) return false;
  std::vector<std::pair<std::string, std::string>> got;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& want = route.segments[i];
    if (want.starts_with('{')) {
      if (segs[i].empty()) return false;
      // Decoding comes after the split, so "%2F" becomes a slash inside the value and not a
      // further segment. A segment that fails to decode makes the route not match.
      auto decoded = http::PercentDecode(segs[i]);
      if (!decoded) return false;
      got.emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
    } else if (want != segs[i]) {
      return false;
    }
  }
  if (values) *values = std::move(got);
  return true;
}

const Mux::Route* Mux::Best(std::string_view method, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>* values) const {
  auto segs = SplitSegments(path);
  const Route* best = nullptr;
  // Pairs compare by the first number, then the second: "/a/b" ranks (2, 0), "/a/{x}" (2, -1) and
  // the subtree "/a/" (1, 3).
  auto rank = [](const Route& r) {
    // Literal paths, then paths with wildcards (fewer first), then subtrees (longer first).
    if (!r.subtree) return std::pair<int, int>(2, -r.wildcards);
    return std::pair<int, int>(1, static_cast<int>(r.path.size()));
  };
  for (const auto& r : routes_) {
    if (!MethodMatches(r.method, method)) continue;
    std::vector<std::pair<std::string, std::string>> got;
    if (!PathMatches(r, segs, path, &got)) continue;
    if (!best || rank(r) > rank(*best) ||
        (rank(r) == rank(*best) && !r.method.empty() && best->method.empty())) {
      best = &r;
      if (values) *values = std::move(got);
    }
  }
  return best;
}

Mux::Match Mux::Find(std::string_view method, const http::Request& r) const {
  Match m;
  std::string path = cleanPath(r.rawPath);
  std::vector<std::pair<std::string, std::string>> values;
  const Route* route = Best(method, path, &values);

  // "/tree" asks for "/tree/" when only the subtree is registered.
  bool exact = route && (!route->subtree || route->path == path);
  // With "/" and "/tree/" registered, "/tree" first lands on the subtree "/", which is not exact,
  // so the slashed form is tried before that match is accepted.
  if (!exact && !path.ends_with('/')) {
    const Route* slashed = Best(method, path + "/", nullptr);
    if (slashed && slashed->subtree && slashed->path == path + "/") {
      m.redirect = cleanPath(r.path) + "/";
      if (!r.rawQuery.empty()) m.redirect += "?" + r.rawQuery;
      return m;
    }
  }
  // An unclean path is redirected even when no route matches it; the 404 or 405 comes only for the
  // clean form.
  if (path != r.rawPath) {
    m.redirect = path;
    if (!r.rawQuery.empty()) m.redirect += "?" + r.rawQuery;
    return m;
  }
  if (route) {
    m.handler = &route->handler;
    m.values = std::move(values);
    return m;
  }
  // Routes that fit the path here differ in method only. The set drops duplicates and sorts, as in
  // "GET, HEAD, POST".
  std::set<std::string> methods;
  auto segs = SplitSegments(path);
  for (const auto& rt : routes_) {
    if (rt.method.empty() || !PathMatches(rt, segs, path, nullptr)) continue;
    methods.insert(rt.method);
    if (rt.method == "GET") methods.insert("HEAD");
  }
  if (methods.empty()) {
    m.notFound = true;
    return m;
  }
  for (const auto& meth : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += meth;
  }
  return m;
}

// The closure holds only a pointer to this Mux, which must stay in place and outlive the handler.
http::Handler Mux::AsHandler() const {
  return [this](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
    Match m = Find(r.method, r);
    if (!m.redirect.empty()) {
      http::Redirect(w, r, m.redirect, 301);
      if (unmatched) unmatched(301);
      co_return;
    }
    if (m.notFound) {
      http::TextError(w, "404 page not found", 404);
      if (unmatched) unmatched(404);
      co_return;
    }
    if (!m.allow.empty()) {
      w.header().Set("Allow", m.allow);
      http::TextError(w, "Method Not Allowed", 405);
      if (unmatched) unmatched(405);
      co_return;
    }
    for (auto& [k, v] : m.values)
      r.SetPathValue(k, v);
    co_await (*m.handler)(w, r);
  };
}

}  // namespace velk::detail
