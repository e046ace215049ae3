// The route tables, the token checks and the panic guard.
#include "api/api.h"

#include "api/reply.h"
#include "api/router.h"
#include "common/env.h"
#include "common/token.h"
#include "hub/hub.h"

namespace velk {

Server::Server(std::shared_ptr<Store> s, std::shared_ptr<Hub> h, std::shared_ptr<Spawner> sp,
               std::shared_ptr<GitLab> gl)
    : store(std::move(s)),
      hub(std::move(h)),
      spawn(std::move(sp)),
      gitlab(std::move(gl)),
      outer_(std::make_unique<detail::Mux>()),
      api_(std::make_unique<detail::Mux>()) {}

Server::~Server() = default;

namespace {

// The daemon token as every comparison uses it.
std::string_view wantToken() {
  return TrimSpace(daemonToken());
}

// The query check of the browser channel: the "token" parameter, untrimmed.
bool queryTokenMatches(const http::Request& r) {
  std::string token = r.Query("token").value_or("");
  std::string_view want = wantToken();
  return !want.empty() && !token.empty() && ConstantTimeEqual(token, want);
}

// The token of an "Authorization" header value: the rest after "Bearer ", trimmed; nullopt
// without that scheme.
std::optional<std::string_view> bearerToken(std::string_view header) {
  header = TrimSpace(header);
  if (header.size() < 7 || header.substr(0, 7) != "Bearer ") return std::nullopt;
  return TrimSpace(header.substr(7));
}

// Which sessions an agent connection may write to: every one (empty) for the daemon token, in
// the header or the query, one session for that session's token, presented the same ways; none
// (nullopt) for anything else.
std::optional<std::string> agentScope(const http::Request& r) {
  std::string_view header = r.header.Get("Authorization").value_or("");
  if (tokenMatches(header) || queryTokenMatches(r)) return std::string();
  if (auto bearer = bearerToken(header)) {
    if (auto id = SessionOfToken(daemonToken(), *bearer)) return id;
  }
  if (auto query = r.Query("token")) {
    if (auto id = SessionOfToken(daemonToken(), *query)) return id;
  }
  return std::nullopt;
}

http::Handler bearerAuth(http::Handler next) {
  return
      [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
        if (!tokenMatches(r.header.Get("Authorization").value_or(""))) {
          writeError(w, 401, "unauthorized");
          co_return;
        }
        co_await next(w, r);
      };
}

http::Handler recoverMiddleware(http::Handler next) {
  return
      [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
        std::string failure;
        try {
          co_await next(w, r);
          co_return;
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        writeError(w, 500, "internal error: " + failure);
      };
}

}  // namespace

bool tokenMatches(std::string_view header) {
  auto bearer = bearerToken(header);
  if (!bearer) return false;
  std::string_view token = *bearer;
  std::string_view want = wantToken();
  if (want.empty() || token.empty() || token.size() != want.size()) return false;
  return ConstantTimeEqual(token, want);
}

http::awaitable<void> Server::handleWebWS(http::ResponseWriter& w, http::Request& r) {
  if (!queryTokenMatches(r)) {
    writeError(w, 401, "unauthorized");
    co_return;
  }
  co_await hub->ServeWebWS(w, r);
}

http::awaitable<void> Server::handleAgentWS(http::ResponseWriter& w, http::Request& r) {
  auto scope = agentScope(r);
  if (!scope) {
    writeError(w, 401, "unauthorized");
    co_return;
  }
  co_await hub->ServeAgentWS(w, r, std::move(*scope));
}

http::Handler Server::Routes(const std::string& webdist) {
  auto bind = [this](http::awaitable<void> (Server::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { return (this->*h)(w, r); };
  };
  api_->Handle("GET /api/sessions", bind(&Server::handleSessions));
  api_->Handle("GET /api/sessions/{id}/events", bind(&Server::handleSessionEvents));
  api_->Handle("POST /api/sessions/{id}/prompt", bind(&Server::handlePrompt));
  api_->Handle("POST /api/sessions/{id}/abort", bind(&Server::handleAbort));
  api_->Handle("DELETE /api/sessions/{id}", bind(&Server::handleForgetSession));
  api_->Handle("DELETE /api/sessions/{id}/container", bind(&Server::handleDeleteContainer));
  api_->Handle("POST /api/spawn", bind(&Server::handleSpawn));
  api_->Handle("GET /api/spawn/status", bind(&Server::handleSpawnStatus));
  api_->Handle("GET /api/gitlab/status", bind(&Server::handleGitLabStatus));
  api_->Handle("POST /api/gitlab/connect", bind(&Server::handleGitLabConnect));
  api_->Handle("DELETE /api/gitlab/connect", bind(&Server::handleGitLabDisconnect));
  api_->Handle("GET /api/gitlab/repos", bind(&Server::handleGitLabRepos));

  outer_->Handle("GET /agent/ws", bind(&Server::handleAgentWS));
  outer_->Handle("GET /ws", bind(&Server::handleWebWS));
  outer_->Handle("/api/", bearerAuth(api_->AsHandler()));
  outer_->Handle("/", webHandler(webdist));
  return recoverMiddleware(outer_->AsHandler());
}

}  // namespace velk
