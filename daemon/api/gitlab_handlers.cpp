// The GitLab endpoints: a thin translation between HTTP and the GitLab client, whose calls
// block and so run on the blocking pool.
#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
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

http::awaitable<void> Api::handleGitLabStatus(http::ResponseWriter& w, http::Request&) {
  auto status = [gl = gitlab] { return gl->Status(); };
  writeJSON(w, 200, co_await RunBlocking(std::move(status)));
}

http::awaitable<void> Api::handleGitLabConnect(http::ResponseWriter& w, http::Request& r) {
  // Checked and stored exactly as received; only the emptiness test trims.
  auto token = co_await decodeRequiredString(w, r, "token");
  if (!token) co_return;
  auto connect = [gl = gitlab, ctx = r.Context(), token = std::move(*token)] {
    return gl->Connect(ctx, token);
  };
  auto name = co_await RunBlocking(std::move(connect));
  if (!name) {
    writeFailure(w, name.error());
    co_return;
  }
  writeJSON(w, 200, usernameReply{*name});
}

http::awaitable<void> Api::handleGitLabDisconnect(http::ResponseWriter& w, http::Request&) {
  auto disconnect = [gl = gitlab] { return gl->Disconnect(); };
  auto st = co_await RunBlocking(std::move(disconnect));
  writeResult(w, st);
}

http::awaitable<void> Api::handleGitLabRepos(http::ResponseWriter& w, http::Request& r) {
  auto list = [gl = gitlab, ctx = r.Context()] { return gl->Repos(ctx); };
  auto repos = co_await RunBlocking(std::move(list));
  if (!repos) {
    writeError(w, GitLabReposStatus(repos.error()), repos.error().message());
    co_return;
  }
  writeJSON(w, 200, *repos);
}

}  // namespace velk
