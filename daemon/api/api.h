// The HTTP API and the web UI: the route tables, the token checks, the panic guard, the JSON
// replies, the endpoints and the static web UI, all methods of one Api.
//
// Handlers run as coroutines on their connection's strand. Anything that may block (GitLab,
// the Engine, git, file system walks) runs on the blocking pool; store calls go to the store's
// thread; nothing here holds a lock.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/http.h"

namespace velk {

class Store;
class Hub;
class Spawner;
class GitLab;
class GitRoute;
class MergeRequests;

namespace detail {
class Mux;
}

class Api {
 public:
  // git, when given, serves the sessions' repositories under GitRoute::routePrefix, beside the
  // API, with its own token check.
  // reviews, when given, serves the merge-request endpoints (else they answer 404).
  Api(std::shared_ptr<Store> store, std::shared_ptr<Hub> hub, std::shared_ptr<Spawner> spawn,
      std::shared_ptr<GitLab> gitlab, std::shared_ptr<GitRoute> git = nullptr,
      std::shared_ptr<MergeRequests> reviews = nullptr);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The one HTTP handler of the daemon. webdist is the web UI directory, or empty for the
  // built-in page. Call once; the Api must outlive the handler.
  http::Handler Routes(const std::string& webdist);

  // The route table, the one list of what the daemon answers: Routes builds its router from it
  // and so does the router's fuzz target, so that every route is fuzzed.
  using Endpoint = http::awaitable<void> (Api::*)(http::ResponseWriter&, http::Request&);
  struct Route {
    std::string_view pattern;  // as detail::Mux::Handle takes it
    Endpoint endpoint;
  };
  // The routes of the API table, which takes every request under apiSubtree once the bearer
  // check passes; each route is counted under its own pattern.
  static std::span<const Route> ApiRoutes();
  // The WebSocket upgrades, beside the API table: each checks its own token and counts its own
  // answers.
  static std::span<const Route> UpgradeRoutes();
  static constexpr std::string_view apiSubtree = "/api/";
  // The web UI: every request no other route takes.
  static constexpr std::string_view webSubtree = "/";

 private:
  http::awaitable<void> handleAgentWS(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleWebWS(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleSessions(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleSessionEvents(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handlePrompt(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleAbort(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleForgetSession(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleDeleteContainer(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleSpawn(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleSpawnStatus(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleGitLabStatus(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleGitLabConnect(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleGitLabDisconnect(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleGitLabRepos(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleMergeRequestPreview(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleOpenMergeRequest(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleHealth(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleMetrics(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleContainers(http::ResponseWriter& w, http::Request& r);
  http::awaitable<void> handleDeleteLeftover(http::ResponseWriter& w, http::Request& r);
  http::Handler webHandler(const std::string& webdist);

  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Spawner> spawn;
  std::shared_ptr<GitLab> gitlab;
  std::shared_ptr<GitRoute> git;
  std::shared_ptr<MergeRequests> reviews;

  std::unique_ptr<detail::Mux> outer_;
  std::unique_ptr<detail::Mux> api_;
};

inline std::shared_ptr<Api> NewApi(std::shared_ptr<Store> store, std::shared_ptr<Hub> hub,
                                   std::shared_ptr<Spawner> spawn, std::shared_ptr<GitLab> gitlab,
                                   std::shared_ptr<GitRoute> git = nullptr,
                                   std::shared_ptr<MergeRequests> reviews = nullptr) {
  return std::make_shared<Api>(std::move(store), std::move(hub), std::move(spawn),
                               std::move(gitlab), std::move(git), std::move(reviews));
}

// The bearer check on one "Authorization" header value.
bool tokenMatches(std::string_view header);

// True when repo is two or more segments of ASCII letters, digits, "_", "." and "-" joined by
// single "/": exactly what ^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+$ matches, in time linear in its
// length and constant stack.
bool validRepoPath(std::string_view repo);

}  // namespace velk
