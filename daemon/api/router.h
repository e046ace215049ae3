// Route tables of method-and-path patterns. Internal to the API subsystem.
//
// A pattern is an optional method, a blank and a path. Without a method it matches every method;
// GET also matches HEAD. A path ending in "/" matches itself and everything below it; other paths
// match exactly; "{name}" matches one whole, non-empty segment, percent-decoded for the handler.
// The most specific match wins: a literal path over one with wildcards over a subtree, a longer
// subtree over a shorter one. Unclean request paths are redirected (301) to their clean form,
// and "/tree" to "/tree/" when only the subtree exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"

namespace velk::detail {

// The path with "/" in front, "." and ".." resolved and repeated slashes collapsed; a trailing
// slash is kept.
std::string cleanPath(std::string_view p);

class Mux {
 public:
  void Handle(std::string_view pattern, http::Handler handler);

  // What a request resolves to; exactly one of the members is set.
  struct Match {
    const http::Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> values;  // wildcards, decoded
    std::string redirect;                                     // location of a 301
    std::string allow;                                        // methods for a 405
    bool notFound = false;
  };
  Match Find(std::string_view method, const http::Request& r) const;

  // The table as a handler: 301, 404 "404 page not found", 405 "Method Not Allowed".
  http::Handler AsHandler() const;

  // Told the status of every request no route took (301, 404, 405); set before serving.
  std::function<void(int status)> unmatched;

 private:
  struct Route {
    std::string method;                 // empty: any
    std::vector<std::string> segments;  // literal, or "{name}"
    bool subtree = false;
    std::string path;
    int wildcards = 0;
    http::Handler handler;
  };
  bool PathMatches(const Route& route, const std::vector<std::string_view>& segs,
                   std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* values) const;
  const Route* Best(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* values) const;

  std::vector<Route> routes_;
};

}  // namespace velk::detail
