// The parts of the git route (git/git.h), for tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.h"

namespace velk {

namespace detail {

// What a request under the route asks for.
struct GitRequest {
  std::string sessionID;
  std::string repo;            // "group/project", without ".git"
  std::string service;         // "git-upload-pack" or "git-receive-pack"
  bool advertisement = false;  // GET info/refs?service=...; else the POST of the service
};
// Reads "/git/<id>/<repo>.git/info/refs" (with query "service=<service>") or
// "/git/<id>/<repo>.git/<service>"; why not, for a 404, when it is neither.
Result<GitRequest> ParseGitRequest(std::string_view method, std::string_view rawPath,
                                   std::string_view rawQuery);

// The token an "Authorization" header carries: the password of HTTP Basic, as git sends it, or
// a bearer token; nullopt without either.
std::optional<std::string> PresentedToken(std::string_view authorization);

// http-backend's reply header: its status ("Status:", 200 without one) and the fields passed on
// to the client (Content-Type, Cache-Control, Expires, Pragma).
struct BackendHead {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Parses the text before the blank line. Errors: a line that is no field, a bad status.
Result<BackendHead> ParseBackendHead(std::string_view head);

// The variables http-backend runs with, on top of the daemon's environment.
std::vector<std::pair<std::string, std::string>> BackendEnv(const GitRequest& req,
                                                            const SessionCopy& copy,
                                                            std::string_view method,
                                                            const http::Request& r,
                                                            uint64_t maxPushBytes);

}  // namespace detail

}  // namespace velk
