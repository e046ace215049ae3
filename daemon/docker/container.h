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

// What every agent container gets from the daemon's configuration (common/settings.h).
struct ContainerConfig {
  std::string containerURL;  // VELK_URL handed to the agent
  std::string network;       // network mode; the daemon never creates this network
  std::string modelsPath;    // mounted read-only when it is a regular file
  std::string modelKey;      // ZAI_QUOLIX_API_KEY, handed on as it is (empty when unset)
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
// The agent container, with the models file stat-ed now. Its VELK_TOKEN is the session's own
// token (common/token.h), never the daemon token.
ContainerSpec AgentContainerSpec(const ContainerConfig& cfg, std::string_view repo,
                                 std::string_view repoVolume, std::string_view sessionID);
ContainerSpec SeedContainerSpec(std::string_view repoVolume, std::string_view checkoutDir);

}  // namespace detail

}  // namespace velk
