// Git through the daemon: each session's own copy of its repository (checkout/checkout.h,
// SessionCopy) served over git's smart HTTP protocol by the `git http-backend` that ships with
// git, at /git/<session id>/<group>/<project>.git, to that session's token alone.
//
// What a request may do is decided by git itself, configured for each request through its
// environment (never by trusting the client): fetches see the repository's branches and tags
// (uploadpack.hideRefs); a push may create or move refs/heads/<the session's branch> and refs
// below it and nothing else (receive.hideRefs: every other ref is refused, "deny updating a
// hidden ref"), deletes nothing (receive.denyDeletes), sends at most maxPushBytes of pack
// (receive.maxInputSize); hooks, the dumb protocol and the user's and system's git
// configuration are off. Everything the route itself refuses is answered in plain text, which
// git shows its user as "remote: ..." lines.
//
// Each request runs one http-backend in a process group of its own (common/process.h), on the
// blocking pool: the request body is fed to it part by part as it arrives, its reply streamed
// out as it comes, never held whole; the group is killed at timeout. Serve runs on the
// connection's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "checkout/checkout.h"
#include "common/error.h"
#include "common/http.h"

namespace velk {

// What a push's request may hold beyond its pack (the ref commands), and what a fetch's request
// may hold at all (its wants and haves, which git itself caps at 10 MB).
inline constexpr uint64_t maxPushCommandBytes = 1 << 20;
inline constexpr uint64_t maxFetchRequestBytes = 16 << 20;
// The most http-backend's reply header may take before its body.
inline constexpr size_t maxBackendHeadBytes = 64 << 10;

struct GitRouteConfig {
  // The session's copy, nullopt when it has none. Blocks: called on the blocking pool.
  std::function<Result<std::optional<SessionCopy>>(const std::string& sessionID)> findCopy;
  // The most pack a push may bring, for receive.maxInputSize (VELK_GIT_MAX_PUSH).
  uint64_t maxPushBytes = static_cast<uint64_t>(defaultGitMaxPush);
  std::chrono::milliseconds timeout = defaultGitTimeout;  // VELK_GIT_TIMEOUT, one request
  // After a push that git accepted (refs it refused included), on a blocking-pool thread: it
  // must hand longer work on.
  std::function<void(const SessionCopy& copy)> onPush;
};

class GitRoute {
 public:
  explicit GitRoute(GitRouteConfig cfg);

  // Serves one request under routePrefix. Answers, besides what http-backend answers:
  // 401 (with WWW-Authenticate: Basic) without a token or with one that is no session's;
  // 403 for the daemon token or another session's; 404 for a path that names no session's
  // repository, or no service of git's smart protocol; 405 for other methods; 413 for a
  // request larger than its limit; 504 when the request met its time limit before http-backend
  // answered.
  http::awaitable<void> Serve(http::ResponseWriter& w, http::Request& r);

  static constexpr std::string_view routePrefix = "/git/";

  // Where a container reaches its session's repository, from the agent URL the container is
  // given: ws://host:port/agent/ws gives http://host:port/git/<id>/<repo>.git (wss: https), a
  // path before "/agent/ws" kept. nullopt when agentURL is not a ws:// or wss:// URL.
  static std::optional<std::string> CloneURL(std::string_view agentURL, std::string_view sessionID,
                                             std::string_view repo);

 private:
  const GitRouteConfig cfg_;
};

}  // namespace velk
