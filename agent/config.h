// What velk-agent is told by its environment, read once at start.
//
//   VELK_URL            the daemon's agent WebSocket (ws://host[:port]/path), default
//                       ws://127.0.0.1:8686/agent/ws
//   VELK_TOKEN          the daemon token, required; sent as "Authorization: Bearer"
//   VELK_SESSION_ID     the session to speak for; a new UUID when unset
//   VELK_SESSION_NAME   the session's name; null when unset
//   VELK_REPO           the repository path; null when unset
//   VELK_BRANCH         the session's branch on origin: commit each prompt's work and push it
//   VELK_AGENT_CMD      the agent command, run by "sh -c" (command mode)
//   VELK_AGENT_MODE     "echo": answer as an echo agent (for tests and demos)
//   VELK_AGENT_MODELS   the models file (models.h), default /root/.pi/agent/models.json
//   VELK_AGENT_MODEL    the model, "provider/model": overrides the file's "default"; in command
//                       mode only the session's "model" ("unknown" when unset)
//   VELK_AGENT_PROVIDER in command mode the session's "provider" ("unknown" when unset)
//   VELK_AGENT_STATE_DIR where conversations are kept, default /pi-sessions
//   VELK_AGENT_SYSTEM_PROMPT a file whose text replaces the built-in system prompt
//   VELK_AGENT_MAX_TURNS, VELK_AGENT_BASH_TIMEOUT, VELK_AGENT_BASH_MAX_TIMEOUT,
//   VELK_AGENT_MODEL_RETRIES, VELK_AGENT_RETRY_BASE_MS, VELK_AGENT_MODEL_CONNECT_TIMEOUT,
//   VELK_AGENT_MODEL_SILENCE, VELK_AGENT_MODEL_TURN_TIMEOUT   limits of model mode (the settings
//                       table below, and docs/AGENT.md)
//
// The mode: echo when VELK_AGENT_MODE=echo, else command when VELK_AGENT_CMD is set, else model
// when the models file names a usable model, else unconfigured: every prompt is answered with
// an "error" event saying what is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/git_work.h"
#include "agent/model_run.h"
#include "common/error.h"
#include "common/types.h"

namespace velk::agent {

inline constexpr std::string_view defaultURL = "ws://127.0.0.1:8686/agent/ws";
inline constexpr std::string_view defaultModelsPath = "/root/.pi/agent/models.json";
inline constexpr std::string_view defaultStateDir = "/pi-sessions";
// Largest system prompt file read.
inline constexpr size_t maxSystemPromptBytes = 64 * 1024;

// Settings of model mode: (variable, default, least, most).
struct IntSetting {
  const char* Name;
  int64_t Default, Min, Max;
};
inline constexpr IntSetting maxTurnsSetting{"VELK_AGENT_MAX_TURNS", 50, 1, 1000};
inline constexpr IntSetting bashTimeoutSetting{"VELK_AGENT_BASH_TIMEOUT", 120, 1, 86400};
inline constexpr IntSetting bashMaxTimeoutSetting{"VELK_AGENT_BASH_MAX_TIMEOUT", 600, 1, 86400};
inline constexpr IntSetting retriesSetting{"VELK_AGENT_MODEL_RETRIES", 4, 0, 20};
inline constexpr IntSetting retryBaseSetting{"VELK_AGENT_RETRY_BASE_MS", 1000, 1, 60000};
inline constexpr IntSetting connectSetting{"VELK_AGENT_MODEL_CONNECT_TIMEOUT", 10, 1, 600};
inline constexpr IntSetting silenceSetting{"VELK_AGENT_MODEL_SILENCE", 120, 1, 3600};
inline constexpr IntSetting turnTimeoutSetting{"VELK_AGENT_MODEL_TURN_TIMEOUT", 1800, 1, 86400};

enum class Mode { Model, Command, Echo, Unconfigured };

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
  Mode RunMode = Mode::Unconfigured;
  std::string Command;       // command mode
  ModelSettings Model;       // model mode
  std::string StatePath;     // model mode: the conversation's file
  std::string PromptsPath;   // every mode: the prompt journal (prompt_journal.h)
  std::string GuardProgram;  // this binary, which guards every child (reaper.h); set by main
  std::string TmpDir;        // TMPDIR, default /tmp: background processes' output (model mode)
  std::string Unconfigured;  // unconfigured: what is missing, and how to set it up
  // VELK_BRANCH: the session's branch on origin; "" for none. With one, main sets Work, and
  // the agent commits and pushes each prompt's work (git_work.h); in model mode the model has
  // a commit tool too (Model.Work).
  std::string Branch;
  std::optional<GitWork> Work;
};

// cwd is the working directory (the session's "cwd"); startedAt the process start.
Result<Config> ConfigFromEnv(std::string cwd, int64_t startedAt);

}  // namespace velk::agent
