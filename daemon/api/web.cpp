// The web UI: static files from a directory on disk (directory mode) or from the tree compiled
// into the daemon (built-in mode). A path that names no file gets the UI's index.html under its
// own URL, so that a single-page application can route on the client side. No token is asked
// for, every method is served like GET, and directories are never listed.
//
// Directory mode reads the disk on every request (so a replaced UI is served at once), and only
// ever on the blocking pool. Symbolic links inside the directory are followed.
#include <memory>

#include "api/api.h"
#include "api/webfiles.h"
#include "common/http.h"

namespace velk {

http::Handler Api::webHandler(const std::string& webdist) {
  if (!webdist.empty()) {
    auto dir = std::make_shared<const std::string>(detail::cleanFilePath(webdist));
    return [dir](http::ResponseWriter& w, http::Request& r) {
      return detail::serveDirectory(w, r, dir);
    };
  }
  // Built-in mode: the tree is indexed once, here.
  auto tree = std::make_shared<const detail::WebTree>(detail::embeddedWebFiles());
  return [tree](http::ResponseWriter& w, http::Request& r) {
    return detail::serveBuiltin(w, r, tree);
  };
}

}  // namespace velk
