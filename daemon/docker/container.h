// Volumes and containers of a spawned session: the repository's workspace volume, seeded once
// with a copy of the checkout by a short-lived seed container, the shared sessions volume, and
// the agent container that runs the coding agent and connects back to the daemon.
//
// Docker objects, all named with a repository's checkout name (normally its slug):
//   "velk-repo-" + name    workspace volume, seeded when this job made it; kept afterwards
//   "velk-sessions"         shared by every agent container; never removed
//   "velk-seed-" + name    seed container; removed as soon as the copy ends
//   "velk-agent-" + 12     agent container; kept until the session is removed
//
// Every function here blocks on the Engine: call them from a spawn job's thread or the blocking
// pool. A job holds its repository's lock around createAndStart, so one repository is never
// seeded twice at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "docker/engine.h"

namespace velk {

inline constexpr std::string_view repoVolumePrefix = "velk-repo-";
inline constexpr std::string_view seedContainerPrefix = "velk-seed-";
inline constexpr std::string_view agentContainerPrefix = "velk-agent-";
inline constexpr std::string_view sessionsVolume = "velk-sessions";
// The seed's copy: everything of the checkout, hidden files included, modes and times kept. A
// source without ".git" is not the checkout but an empty directory the Engine made for a path
// it does not have (the data directory bound at another path): the copy refuses it with
// seedNoCheckoutStatus rather than fill the volume with nothing for good.
inline constexpr int seedNoCheckoutStatus = 66;
inline constexpr std::string_view seedCommand =
    "[ -e /src/.git ] || exit 66; cp -a /src/. /workspace/";

// What one agent container may use of the host; 0 leaves a limit to the Engine's default.
struct ContainerLimits {
  int64_t memory = 0;    // bytes (HostConfig.Memory), VELK_CONTAINER_MEMORY
  int64_t nanoCPUs = 0;  // 1e-9 CPUs (HostConfig.NanoCpus), VELK_CONTAINER_CPUS
  int64_t pids = 0;      // processes (HostConfig.PidsLimit), VELK_CONTAINER_PIDS
};

// Bounds of the limit settings. The Engine refuses less than 6 MiB of memory; the upper bounds
// only keep the arithmetic in range.
inline constexpr int64_t minContainerMemory = 6 << 20;           // bytes
inline constexpr int64_t maxContainerMemory = int64_t(1) << 50;  // bytes (1 PiB)
inline constexpr int64_t maxContainerCPUs = 4096;                // CPUs
inline constexpr int64_t maxContainerPids = 4194304;             // the kernel's pid_max ceiling

// Reads VELK_CONTAINER_MEMORY, VELK_CONTAINER_CPUS and VELK_CONTAINER_PIDS (trimmed; unset or
// blank leaves that limit 0). A malformed or out-of-range value fails with
// "<variable>: invalid value "<value>": <what is wanted>" (of kind settingsError).
Result<ContainerLimits> ContainerLimitsFromEnv();
// Start-up errors of the daemon's own settings: they stop the daemon with their text alone.
extern const ErrorKind settingsError;

// What every agent container gets from the daemon's configuration.
struct ContainerConfig {
  std::string containerURL;  // VELK_URL handed to the agent
  std::string network;       // network mode; the daemon never creates this network
  std::string modelsPath;    // mounted read-only when it is a regular file
  ContainerLimits limits;
};

// What the workspace volume step found.
struct RepoVolume {
  bool fresh = false;    // created now: seed it
  bool madeNow = false;  // the Engine said it did not exist before, so it is this job's to undo
};

// Prepares the volumes and creates and starts the agent container of session sessionID for
// repository repo, whose checkout (checkoutDir) is named name. Gives the container's Id. On
// error no agent container of this call remains, and a workspace volume that this call made
// but could not seed is removed again. Errors:
//   "volume velk-repo-<name>: ..." or "volume velk-sessions: ..." (volume steps),
//   "seed velk-repo-<name>: ..." (the seed container could not copy the checkout, or found no
//   checkout at the bind source: the same-path rule for the data directory is named),
//   "docker create: ..." and "docker start: ..." (a missing network names the setting that
//   chooses it and the command that makes it).
Result<std::string> createAndStart(Engine& cli, const Context& ctx, const ContainerConfig& cfg,
                                   std::string_view repo, std::string_view name,
                                   std::string_view checkoutDir, std::string_view sessionID);

// Makes sure the volume exists. Any failure of the inspection counts as absent; the volume is
// then created (the Engine succeeds when it exists after all). Fails with "volume <name>: ...".
Result<RepoVolume> ensureRepoVolume(Engine& cli, const Context& ctx, std::string_view volume);

// Copies checkoutDir into repoVolume with the seed container "velk-seed-" + name and removes
// that container whatever happens. Fails with the Engine's error unwrapped, "context canceled"
// when ctx ends first, or when the copy exits non-zero.
Status seedVolume(Engine& cli, const Context& ctx, std::string_view name,
                  std::string_view repoVolume, std::string_view checkoutDir);

// Forced removal of a container; its outcome is ignored.
void removeContainer(Engine& cli, const Context& ctx, std::string_view id);

// Stops a container under its own deadline (stopTimeout), independent of any caller's context;
// a container that has stopped already counts as stopped. Gives the Engine's error unwrapped.
Status stopContainer(Engine& cli, std::string_view id);

namespace detail {

// "velk-agent-" and the first 12 characters of the session id without its "-".
std::string AgentContainerName(std::string_view sessionID);
// Parsers of the limit settings: a size in bytes with an optional suffix k, m, g or t (powers
// of 1024, any case, an optional "b" after it; "1.5g" allowed), a number of CPUs with at most 9
// decimals ("0.5", "2"), a whole number of processes. Each fails with what it wants.
Result<int64_t> ParseMemoryLimit(std::string_view text);
Result<int64_t> ParseCPULimit(std::string_view text);
Result<int64_t> ParsePidsLimit(std::string_view text);
// The agent container, with ZAI_QUOLIX_API_KEY read now and the models file stat-ed now. Its
// VELK_TOKEN is the session's own token (common/token.h), never the daemon token.
ContainerSpec AgentContainerSpec(const ContainerConfig& cfg, std::string_view repo,
                                 std::string_view repoVolume, std::string_view sessionID);
ContainerSpec SeedContainerSpec(std::string_view repoVolume, std::string_view checkoutDir);

}  // namespace detail

}  // namespace velk
