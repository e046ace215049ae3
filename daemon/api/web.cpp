// The web UI files. (Directory and built-in modes arrive with the static file server.)
#include "api/api.h"
#include "common/http.h"

namespace velk {

http::Handler Server::webHandler(const std::string&) {
  return [](http::ResponseWriter& w, http::Request&) -> http::awaitable<void> {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write("<!doctype html><title>velk</title><h1>velk daemon</h1>\n");
    co_return;
  };
}

}  // namespace velk
