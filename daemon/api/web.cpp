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
#include "common/blocking.h"
#include "common/http.h"

namespace velk {

namespace {

constexpr std::string_view indexName = "index.html";

// Served files live under their directory; a request for ".../index.html" is sent to the
// directory itself, whichever mode and whether or not the file exists.
bool namesIndexFile(const http::Request& r) {
  return r.path.ends_with("/index.html");
}

void serveOpened(http::ResponseWriter& w, const http::Request& r, detail::OpenedFile f,
                 std::string_view name) {
  if (f.err != 0) {
    detail::openError(w, f.err);
    return;
  }
  if (f.directory) {
    // Only when the disk changed under us, or index.html is a directory: nothing to serve.
    http::TextError(w, "404 page not found", 404);
    return;
  }
  if (!f.regular) {
    // FIFOs, sockets and devices have no content that could be served as a file.
    http::TextError(w, "403 Forbidden", 403);
    return;
  }
  detail::Content c{.name = name, .size = f.size, .mtime = f.mtime, .head = f.head};
  detail::serveContent(w, r, c, [&](uint64_t offset, uint64_t length) {
    w.SendFile(f.fd.release(), offset, length);
  });
}

http::awaitable<void> serveDirectory(http::ResponseWriter& w, http::Request& r,
                                     std::shared_ptr<const std::string> dir) {
  if (namesIndexFile(r)) {
    detail::localRedirect(w, r, "./");
    co_return;
  }
  auto full = detail::fileInDir(*dir, r.path);
  if (!full) {
    http::TextError(w, "404 page not found", 404);
    co_return;
  }
  std::string index = detail::cleanFilePath(*dir + "/" + std::string(indexName));
  detail::DirChoice choice =
      co_await RunBlocking([&] { return detail::lookupInDir(*full, index); });
  if (choice.fallback) {
    serveOpened(w, r, std::move(choice.file), indexName);
    co_return;
  }
  // A file asked for as a directory ("/app.js/") is sent to its own name.
  if (choice.file.err == 0 && r.path.ends_with('/')) {
    detail::localRedirect(w, r, "../" + detail::escapeSegment(detail::baseName(r.path)));
    co_return;
  }
  serveOpened(w, r, std::move(choice.file), detail::baseName(*full));
}

void serveEmbedded(http::ResponseWriter& w, const http::Request& r, const detail::EmbeddedFile& f) {
  std::string_view data = f.data;
  detail::Content c{
      .name = f.name, .size = data.size(), .head = data.substr(0, detail::sniffBytes)};
  detail::serveContent(
      w, r, c, [&](uint64_t offset, uint64_t length) { w.Write(data.substr(offset, length)); });
}

http::awaitable<void> serveBuiltin(http::ResponseWriter& w, http::Request& r,
                                   std::shared_ptr<const detail::WebTree> tree) {
  if (namesIndexFile(r)) {
    detail::localRedirect(w, r, "./");
    co_return;
  }
  std::string_view path = r.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = indexName;

  auto entry = tree->Lookup(path);
  if (entry.kind == detail::WebTree::Kind::None) {
    auto index = tree->Lookup(indexName);
    if (index.kind != detail::WebTree::Kind::File) {
      http::TextError(w, "404 page not found", 404);
      co_return;
    }
    serveEmbedded(w, r, *index.file);
    co_return;
  }
  if (r.path == "/") {
    // The root directory, served by its index.html (which exists: the lookup found it).
    serveEmbedded(w, r, *entry.file);
    co_return;
  }
  if (entry.kind == detail::WebTree::Kind::Directory) {
    detail::localRedirect(w, r, detail::escapeSegment(detail::baseName(r.path)) + "/");
    co_return;
  }
  serveEmbedded(w, r, *entry.file);
}

}  // namespace

http::Handler Server::webHandler(const std::string& webdist) {
  if (!webdist.empty()) {
    auto dir = std::make_shared<const std::string>(detail::cleanFilePath(webdist));
    return [dir](http::ResponseWriter& w, http::Request& r) { return serveDirectory(w, r, dir); };
  }
  auto tree = std::make_shared<const detail::WebTree>(detail::embeddedWebFiles());
  return [tree](http::ResponseWriter& w, http::Request& r) { return serveBuiltin(w, r, tree); };
}

}  // namespace velk
