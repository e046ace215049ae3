// The route tables, the token checks and the panic guard.
#include "api/api.h"

#include "api/reply.h"
#include "api/router.h"
#include "common/env.h"
#include "common/metrics.h"
#include "common/token.h"
#include "git/git.h"
#include "hub/hub.h"

namespace velk {

Api::Api(std::shared_ptr<Store> s, std::shared_ptr<Hub> h, std::shared_ptr<Spawner> sp,
         std::shared_ptr<GitLab> gl, std::shared_ptr<GitRoute> g, std::shared_ptr<MergeRequests> rv)
    : store(std::move(s)),
      hub(std::move(h)),
      spawn(std::move(sp)),
      gitlab(std::move(gl)),
      git(std::move(g)),
      reviews(std::move(rv)),
      outer_(std::make_unique<detail::Mux>()),
      api_(std::make_unique<detail::Mux>()) {}

Api::~Api() = default;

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

// Requests that no API route takes (a wrong token, an unknown path or method) count under the
// subtree's own pattern.
RouteCounter& apiSubtreeCounter() {
  static RouteCounter& rc = metrics().Route(Api::apiSubtree);
  return rc;
}

http::Handler bearerAuth(http::Handler next) {
  return
      [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
        if (!tokenMatches(r.header.Get("Authorization").value_or(""))) {
          writeError(w, 401, "unauthorized");
          apiSubtreeCounter().byClass[StatusClassIndex(401)].Inc();
          co_return;
        }
        co_await next(w, r);
      };
}

// Counts each request a route answers by its status class (an exception as 5xx: the panic
// guard outside answers it 500).
http::Handler counted(std::string_view pattern, http::Handler h) {
  RouteCounter* rc = &metrics().Route(pattern);
  return
      [rc, h = std::move(h)](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
        try {
          co_await h(w, r);
        } catch (...) {
          rc->byClass[StatusClassIndex(500)].Inc();
          throw;
        }
        rc->byClass[StatusClassIndex(w.status())].Inc();
      };
}

// A WebSocket route counts when the connection is handed over (1xx) or refused, not when it
// ends, which may be days later.
void countUpgrade(std::string_view pattern, int status) {
  metrics().Route(pattern).byClass[StatusClassIndex(status)].Inc();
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

http::awaitable<void> Api::handleWebWS(http::ResponseWriter& w, http::Request& r) {
  if (!queryTokenMatches(r)) {
    writeError(w, 401, "unauthorized");
    countUpgrade("GET /ws", 401);
    co_return;
  }
  countUpgrade("GET /ws", 101);
  co_await hub->ServeWebWS(w, r);
}

http::awaitable<void> Api::handleAgentWS(http::ResponseWriter& w, http::Request& r) {
  auto scope = agentScope(r);
  if (!scope) {
    writeError(w, 401, "unauthorized");
    countUpgrade("GET /agent/ws", 401);
    co_return;
  }
  countUpgrade("GET /agent/ws", 101);
  co_await hub->ServeAgentWS(w, r, std::move(*scope));
}

std::span<const Api::Route> Api::ApiRoutes() {
  static constexpr Route routes[] = {
      {"GET /api/sessions", &Api::handleSessions},
      {"GET /api/sessions/{id}/events", &Api::handleSessionEvents},
      {"POST /api/sessions/{id}/prompt", &Api::handlePrompt},
      {"POST /api/sessions/{id}/abort", &Api::handleAbort},
      {"DELETE /api/sessions/{id}", &Api::handleForgetSession},
      {"DELETE /api/sessions/{id}/container", &Api::handleDeleteContainer},
      {"POST /api/spawn", &Api::handleSpawn},
      {"GET /api/spawn/status", &Api::handleSpawnStatus},
      {"GET /api/gitlab/status", &Api::handleGitLabStatus},
      {"POST /api/gitlab/connect", &Api::handleGitLabConnect},
      {"DELETE /api/gitlab/connect", &Api::handleGitLabDisconnect},
      {"GET /api/gitlab/repos", &Api::handleGitLabRepos},
      {"GET /api/sessions/{id}/merge-request", &Api::handleMergeRequestPreview},
      {"POST /api/sessions/{id}/merge-request", &Api::handleOpenMergeRequest},
      {"GET /api/health", &Api::handleHealth},
      {"GET /api/metrics", &Api::handleMetrics},
      {"GET /api/containers", &Api::handleContainers},
      {"DELETE /api/containers/{id}", &Api::handleDeleteLeftover},
  };
  return routes;
}

std::span<const Api::Route> Api::UpgradeRoutes() {
  static constexpr Route routes[] = {
      {"GET /agent/ws", &Api::handleAgentWS},
      {"GET /ws", &Api::handleWebWS},
  };
  return routes;
}

http::Handler Api::Routes(const std::string& webdist) {
  auto bind = [this](Endpoint h) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { return (this->*h)(w, r); };
  };
  for (const auto& route : ApiRoutes()) {
    bool review = route.endpoint == &Api::handleMergeRequestPreview ||
                  route.endpoint == &Api::handleOpenMergeRequest;
    if (review && !reviews) continue;
    api_->Handle(route.pattern, counted(route.pattern, bind(route.endpoint)));
  }
  api_->unmatched = [](int status) { apiSubtreeCounter().byClass[StatusClassIndex(status)].Inc(); };

  for (const auto& route : UpgradeRoutes())
    outer_->Handle(route.pattern, bind(route.endpoint));
  outer_->Handle(apiSubtree, bearerAuth(api_->AsHandler()));
  if (git) {
    auto serve = [g = git](http::ResponseWriter& w, http::Request& r) { return g->Serve(w, r); };
    outer_->Handle(GitRoute::routePrefix, counted(GitRoute::routePrefix, serve));
  }
  outer_->Handle(webSubtree, counted(webSubtree, webHandler(webdist)));
  return recoverMiddleware(outer_->AsHandler());
}

}  // namespace velk
