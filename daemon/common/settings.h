// The daemon's settings: every variable of its environment that it reads, each read once at
// start-up (ReadSettings) by the one rule of its kind, and handed by start-up to the objects that
// need it. Nothing else in the daemon reads its environment.
//
// The kinds and their rules (a value of white space only counts as unset, and an unset setting
// takes its default):
//   text      trimmed of white space
//   verbatim  exactly as set: the variables the daemon shares with other programs (Docker's,
//             proxies) and values it hands on (the model key)
//   flag      set to anything but the empty string: yes (as Docker's own tools read theirs)
//   duration  one or more numbers with units, "ms", "s", "m", "h" or "d" ("90s", "1h30m",
//             "1.5h"), or a bare whole number of seconds ("600")
//   size      bytes, with an optional suffix k, m, g or t (powers of 1024, any case, a "b" after
//             it allowed, "1.5g" too)
//   count     a whole number
//   decimal   a number with at most 9 decimals ("0.5"), kept in billionths
// Each has a range; a value that does not follow the rule or leaves the range stops start-up
// with one text: `<NAME>: invalid value "<value>": want <what the kind and range allow>`.
//
// The README's tables name every documented setting with its default and range; a unit test
// checks them against AllSettings().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk {

// Defaults that a subsystem's own configuration starts from too.
inline constexpr std::chrono::seconds defaultGitTimeout{600};           // VELK_GIT_TIMEOUT
inline constexpr int64_t defaultGitMaxPush = int64_t(256) << 20;        // VELK_GIT_MAX_PUSH, bytes
inline constexpr std::chrono::seconds defaultEngineCallTimeout{120};    // VELK_ENGINE_TIMEOUT
inline constexpr std::chrono::seconds defaultEngineBuildTimeout{1800};  // VELK_BUILD_TIMEOUT
inline constexpr unsigned defaultSpawnWorkers = 4;                      // VELK_SPAWN_WORKERS
inline constexpr std::chrono::seconds defaultRetentionCheck{60};  // VELK_SESSION_RETENTION_CHECK
inline constexpr int64_t defaultAgentReadBudget = 64 << 20;       // VELK_AGENT_READ_BUDGET

// Every setting's value, as start-up hands them on. A setting without a default that is unset is
// nullopt (or "" for text).
struct Settings {
  // Start-up and the store.
  std::string addr;   // VELK_ADDR (the -addr option wins)
  std::string db;     // VELK_DB (the -db option wins)
  std::string token;  // VELK_TOKEN, verbatim; "" when unset (start-up refuses it)
  std::optional<std::chrono::milliseconds> sessionRetention;  // VELK_SESSION_RETENTION
  std::chrono::milliseconds sessionRetentionCheck{};          // VELK_SESSION_RETENTION_CHECK
  // The hub.
  int64_t agentReadBudget = 0;  // VELK_AGENT_READ_BUDGET, bytes
  // The HTTP server (http::ServerOptions).
  std::chrono::milliseconds httpIdleTimeout{};   // VELK_HTTP_IDLE_TIMEOUT
  std::chrono::milliseconds httpReadTimeout{};   // VELK_HTTP_READ_TIMEOUT
  std::chrono::milliseconds httpWriteTimeout{};  // VELK_HTTP_WRITE_TIMEOUT
  int64_t httpMaxHeaderBytes = 0;                // VELK_HTTP_MAX_HEADER_BYTES
  int64_t httpMaxConnections = 0;                // VELK_HTTP_MAX_CONNECTIONS
  // GitLab and the clones.
  std::string gitlabBaseURL;                   // GITLAB_BASE_URL
  std::string publicURL;                       // VELK_PUBLIC_URL ("" when unset)
  std::string httpsProxy, httpProxy, noProxy;  // HTTPS_PROXY, HTTP_PROXY, NO_PROXY (or lower)
  std::string repoDir;                         // VELK_REPO_DIR
  std::chrono::milliseconds gitTimeout{};      // VELK_GIT_TIMEOUT
  int64_t gitMaxPush = 0;                      // VELK_GIT_MAX_PUSH, bytes of pack
  // The spawner and its containers.
  int64_t spawnWorkers = 0;                           // VELK_SPAWN_WORKERS
  std::chrono::milliseconds engineTimeout{};          // VELK_ENGINE_TIMEOUT
  std::chrono::milliseconds buildTimeout{};           // VELK_BUILD_TIMEOUT
  std::optional<std::chrono::milliseconds> idleStop;  // VELK_IDLE_STOP (0: never, as unset)
  std::string workerDockerfile;                       // VELK_WORKER_DOCKERFILE
  std::string workerContext;     // VELK_WORKER_CONTEXT (default: the Dockerfile's dir's parent)
  std::string workerModels;      // VELK_WORKER_MODELS
  std::string containerURL;      // VELK_CONTAINER_VELK_URL
  std::string containerNetwork;  // VELK_CONTAINER_NETWORK
  std::optional<int64_t> containerMemory;    // VELK_CONTAINER_MEMORY, bytes
  std::optional<int64_t> containerNanoCPUs;  // VELK_CONTAINER_CPUS, in billionths
  std::optional<int64_t> containerPids;      // VELK_CONTAINER_PIDS
  std::string modelKey;  // ZAI_QUOLIX_API_KEY, verbatim, handed to agent containers
  // The Docker Engine client, read as Docker's own tools read them.
  std::string dockerHost;        // DOCKER_HOST
  std::string dockerCertPath;    // DOCKER_CERT_PATH
  bool dockerTLSVerify = false;  // DOCKER_TLS_VERIFY
  std::string dockerAPIVersion;  // DOCKER_API_VERSION
};

enum class SettingKind { Text, Verbatim, Flag, Duration, Size, Count, Decimal };

// One setting as the rules and the README see it.
struct SettingInfo {
  std::string_view name;  // the variable
  SettingKind kind;
  // The default: a number (ms, bytes, a count, billionths) for the kinds that read one, text
  // for the others; none of either when there is no default.
  std::optional<int64_t> def;
  std::string_view text;
  std::string_view noDefault;  // what the README says when there is no default ("required")
  int64_t min = 0, max = 0;    // the range, in the units of def
  std::string_view unit;       // what a count or a decimal counts ("workers", "CPUs")
  std::string_view example;    // a value shown in the refusal ("4g")
  std::string_view lowerName;  // read when name is unset or empty (the proxies' other spelling)
};

// Every setting of the daemon, in the order of Settings.
std::span<const SettingInfo> AllSettings();

// The default as the README writes it ("10m", "256k", "4", ":8686"; "" when there is none), what
// a refusal says the setting wants, and its range alone ("1 to 256", "1s to 7d", "at least 6m",
// "above 0"; "" when any value of the kind goes).
std::string DefaultText(const SettingInfo& s);
std::string WantText(const SettingInfo& s);
std::string RangeText(const SettingInfo& s);
// A duration as a setting would be written: "90s", "1h", "250ms" (the largest unit that
// divides it).
std::string DurationText(std::chrono::milliseconds d);

// Gives a variable's value, nullptr when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// Reads every setting through env (the process's environment by default). Fails with the first
// malformed one's text (above).
Result<Settings> ReadSettings(const EnvLookup& env);
Result<Settings> ReadSettings();

// What the process takes from its environment for itself, as the programs it shares them with
// read them: where child processes are looked up (PATH; unset: /usr/local/bin:/usr/bin:/bin)
// and the CA certificates TLS trusts (SSL_CERT_FILE, SSL_CERT_DIR; empty: the system's store).
// common/process.h and common/curl.h use it, for the daemon and velk-agent alike.
struct ProcessEnvironment {
  std::optional<std::string> path;
  std::string sslCertFile;
  std::string sslCertDir;
};
// Read from the environment on first use, unless set before.
const ProcessEnvironment& InheritedEnvironment();
// Replaces it: at start-up, or in a test, while no other thread uses it.
void SetInheritedEnvironment(ProcessEnvironment env);

}  // namespace velk
