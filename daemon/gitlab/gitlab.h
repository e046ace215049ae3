// The GitLab client: the one connected account (its token and user name live in the store's
// settings "gitlab_pat" and "gitlab_username"), the token check (GET /api/v4/user), the
// account's project list (GET /api/v4/projects), and any other request of GitLab's API with the
// stored token (Call), which the merge requests use (review/review.h).
//
// Threading: every operation blocks (the store round trip, the HTTP exchange), so callers on an
// I/O thread run them on the blocking pool (common/blocking.h). The object is immutable after
// construction and keeps no per-request state; any number of threads may use it at once.
//
// Errors: failures of an exchange with the GitLab server are GitLabError (Has(GitLabError) is
// true), "gitlab not connected" is the fixed errNotConnected(), store failures are the store's
// own errors unchanged. The token travels only in the "Private-Token" request header: it is in no
// error text, no status, no URL and no log line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/types.h"

namespace velk {

class Store;

// The kind of every failure of an exchange with the GitLab server: no reply, a status other than
// 200, a reply that does not decode, a user reply without a user name.
extern const ErrorKind GitLabError;

// "gitlab not connected": an operation needs the token and none (or an empty one) is stored.
const Error& errNotConnected();

// One page of the project list, no further pages requested.
inline constexpr int projectsPerPage = 50;
// Limit for one whole exchange: connecting, redirects and reading the reply.
inline constexpr std::chrono::seconds gitlabTimeout{15};
// Redirects followed per exchange; one more fails the request.
inline constexpr int gitlabMaxRedirects = 10;
// The largest reply body read; a longer one fails the request. A page of 50 projects is a few
// hundred KiB.
inline constexpr size_t maxGitLabReplySize = 8 << 20;  // bytes
// What is read of an error reply: enough for GitLab's message.
inline constexpr size_t maxGitLabErrorBody = 4 << 10;  // bytes

// What GitLab answered a Call: its status, its JSON (for a 2xx status) and, for any other
// status, its message ("message" or "error" of the reply, else the start of its text).
struct GitLabAnswer {
  long Status = 0;
  boost::json::value Body;
  std::string Message;

  bool Ok() const { return Status >= 200 && Status < 300; }
  // "<what> returned <status>: <message>".
  std::string Failure(std::string_view what) const;
};

// The proxies the client's requests go through, from the settings (common/settings.h: either
// spelling of each variable, upper case first; an empty value counts as unset, so that an
// empty variable does not hide the other spelling). They are handed to curl here rather than
// left to it, since curl would take only the lower-case http_proxy, and ALL_PROXY besides.
struct GitLabProxies {
  std::string HTTPSProxy;  // HTTPS_PROXY, https_proxy
  std::string HTTPProxy;   // HTTP_PROXY, http_proxy
  std::string NoProxy;     // NO_PROXY, no_proxy
};

// What the web UI sees of the account. Never holds the token.
struct GitLabStatus {
  std::string BaseURL;                  // "baseUrl", its password (if any) as "***"
  bool Connected = false;               // "connected"
  std::optional<std::string> Username;  // "username", only when connected and stored

  // {"baseUrl":..,"connected":..[,"username":..]}: keys in byte order.
  void Write(json::Writer& w) const;
};

class GitLab {
 public:
  // baseURL is the server's base (scheme, host, optional path prefix); every trailing "/" is
  // removed. It is not checked here: a base that does not make a URL fails each request.
  GitLab(std::shared_ptr<Store> store, std::string baseURL, GitLabProxies proxies = {});

  const std::string& baseURL() const { return baseURL_; }

  // The account's state from the store. Store failures are not reported: a failed token read
  // shows as not connected, a failed user-name read leaves the user name out.
  GitLabStatus ConnectionStatus() const;

  // Checks the candidate token against the server and, when the server names its user, stores
  // token and user name (replacing any earlier account) and returns the user name. On a GitLab
  // failure nothing is stored and an earlier account stays connected. A store failure is
  // returned unchanged; after a failure storing the user name the token is already stored.
  // ctx cancels the exchange ("gitlab request failed: context canceled").
  Result<std::string> Connect(ContextPtr ctx, std::string token) const;

  // Deletes token and user name; disconnecting when not connected succeeds.
  Status Disconnect() const;

  // The stored token, for the spawner's clones (start-up hands this to it): nullopt when none
  // (or an empty one) is stored, the store's error when it cannot be read.
  Result<std::optional<std::string>> StoredToken() const;

  // The account's projects, one page of at most projectsPerPage, without those that have no
  // path, most recently active first (equal times in GitLab's order, no time last).
  // errNotConnected without any request when no token is stored.
  Result<std::vector<GitLabRepo>> Repos(ContextPtr ctx) const;

  // One request of GitLab's API with the stored token: method ("GET", "POST", "PUT") of
  // baseURL + path (path begins with "/api/v4/"), body the JSON a POST or PUT sends. Whatever
  // status GitLab answers is the answer (redirects of a GET followed, as for the two requests
  // above); errNotConnected without a token; a failure of the exchange, or a 2xx reply that is
  // not JSON, is a GitLabError. ctx cancels it.
  Result<GitLabAnswer> Call(ContextPtr ctx, std::string_view method, std::string_view path,
                            std::string body = {}) const;

 private:
  // The stored token; errNotConnected when missing or empty.
  Result<std::string> token() const;
  // One GET of baseURL + path (path begins with "/api/v4/") with the token, its 200 reply's
  // first JSON value handed to decode. A URL that cannot be built is a plain error; every other
  // failure is a GitLabError.
  template <class Decode>
  Status doRequest(const ContextPtr& ctx, std::string_view path, const std::string& token,
                   Decode&& decode) const;

  std::shared_ptr<Store> store_;
  std::string baseURL_;
  GitLabProxies proxies_;
};

std::shared_ptr<GitLab> NewGitLab(std::shared_ptr<Store> store, std::string baseURL,
                                  GitLabProxies proxies = {});

// The HTTP status for a failed Repos: 409 when errNotConnected is in the chain, else 502 when a
// GitLabError is, else 500.
int GitLabReposStatus(const Error& err);

}  // namespace velk
