// What velk-agent is told by its environment, read once at start.
//
//   VELK_URL            the daemon's agent WebSocket (ws://host[:port]/path), default
//                       ws://127.0.0.1:8686/agent/ws
//   VELK_TOKEN          the daemon token, required; sent as "Authorization: Bearer"
//   VELK_SESSION_ID     the session to speak for; a new UUID when unset
//   VELK_SESSION_NAME   the session's name; null when unset
//   VELK_REPO           the repository path; null when unset
//   VELK_AGENT_CMD      the agent command, run by "sh -c"; unset: answer as an echo agent
//   VELK_AGENT_MODEL    "model" of the session ("echo" for the echo agent, else "unknown")
//   VELK_AGENT_PROVIDER "provider" of the session ("velk" for the echo agent, else "unknown")
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types.h"

namespace velk::agent {

inline constexpr std::string_view defaultURL = "ws://127.0.0.1:8686/agent/ws";

// Where to connect: host (without brackets for IPv6), port, the Host header and the request
// target (path and query).
struct Endpoint {
  std::string Host;
  std::string Port;
  std::string HostHeader;
  std::string Target;
  std::string Shown;  // scheme, host, port and path: safe to log (a query may carry a token)
};

// Accepts ws:// URLs only; user information and fragments are refused.
Result<Endpoint> ParseURL(std::string_view url);

struct Config {
  Endpoint URL;
  std::string Token;
  SessionInfo Session;
  std::string Command;  // empty: echo agent
};

// cwd is the working directory (the session's "cwd"); startedAt the process start.
Result<Config> ConfigFromEnv(std::string cwd, int64_t startedAt);

}  // namespace velk::agent
