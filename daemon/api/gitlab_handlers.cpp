// The GitLab endpoints: a thin translation between HTTP and the GitLab client, whose calls
// block and so run on the blocking pool.
#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
#include "common/env.h"
#include "gitlab/gitlab.h"

namespace velk {

namespace {

struct usernameReply {
  std::string username;
};
void Write(json::Writer& w, const usernameReply& r) {
  w.BeginObject().Member("username", r.username).EndObject();
}

}  // namespace

void Write(json::Writer& w, const GitLabStatus& s) {
  s.Write(w);
}

http::awaitable<void> Server::handleGitLabStatus(http::ResponseWriter& w, http::Request&) {
  auto status = [gl = gitlab] { return gl->ConnectionStatus(); };
  writeJSON(w, 200, co_await RunBlocking(std::move(status)));
}

http::awaitable<void> Server::handleGitLabConnect(http::ResponseWriter& w, http::Request& r) {
  std::string token;
  bool ok = co_await decodeBody(
      w, r, [&](const boost::json::object& o) { return readStringField(o, "token", token); });
  if (!ok) co_return;
  if (TrimSpace(token).empty()) {
    writeError(w, 400, "token required");
    co_return;
  }
  // Checked and stored exactly as received; only the emptiness test trims.
  auto connect = [gl = gitlab, ctx = r.Context(), token] { return gl->Connect(ctx, token); };
  auto name = co_await RunBlocking(std::move(connect));
  if (!name) {
    writeError(w, 500, name.error().message());
    co_return;
  }
  writeJSON(w, 200, usernameReply{*name});
}

http::awaitable<void> Server::handleGitLabDisconnect(http::ResponseWriter& w, http::Request&) {
  auto disconnect = [gl = gitlab] { return gl->Disconnect(); };
  auto st = co_await RunBlocking(std::move(disconnect));
  if (!st) {
    writeError(w, 500, st.error().message());
    co_return;
  }
  writeJSON(w, 200, okReply{});
}

http::awaitable<void> Server::handleGitLabRepos(http::ResponseWriter& w, http::Request& r) {
  auto list = [gl = gitlab, ctx = r.Context()] { return gl->Repos(ctx); };
  auto repos = co_await RunBlocking(std::move(list));
  if (!repos) {
    writeError(w, GitLabReposStatus(repos.error()), repos.error().message());
    co_return;
  }
  writeJSON(w, 200, *repos);
}

}  // namespace velk
