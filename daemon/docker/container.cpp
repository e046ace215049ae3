#include "docker/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/env.h"
#include "common/log.h"
#include "common/token.h"
#include "docker/backend.h"
#include "docker/image.h"

namespace velk {

namespace {

// C++20 has no operator+ for a std::string and a std::string_view, so names and bind strings are
// joined here.
std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// An Engine error about the agent network, with the setting that chose it and the command that
// makes it; any other error as it is.
Error withNetworkHint(const Error& err, const ContainerConfig& cfg) {
  // The match is on the wording of the Engine's message, for a network "agents" the words "network
  // agents not found". An error with other words passes through unchanged.
  if (err.message().find(fmt::format("network {} not found", cfg.network)) == std::string::npos) {
    return err;
  }
  return Error::Wrap(err, fmt::format("{} (agent containers join the network that "
                                      "VELK_CONTAINER_NETWORK names, \"{}\" by default: make it "
                                      "with `docker network create {}`, or set "
                                      "VELK_CONTAINER_NETWORK to a network that exists)",
                                      err.message(), cfg.network, cfg.network));
}

// Clean-ups must run to the end even when the job's own context has ended.
const Context& background() {
  // Constructed on first use, and only once even when several worker threads get here together.
  static const Context never;
  return never;
}

}  // namespace

Result<std::string> createAndStart(Engine& cli, const Context& ctx, const ContainerConfig& cfg,
                                   std::string_view repo, std::string_view name,
                                   std::string_view checkoutDir, std::string_view sessionID) {
  std::string repoVolume = concat(repoVolumePrefix, name);
  auto vol = ensureRepoVolume(cli, ctx, repoVolume);
  if (!vol) return Fail(vol.error());
  // Only a volume created now is filled. One that was found is mounted as it is, so later changes
  // of the checkout do not reach it from here.
  if (vol->fresh) {
    if (auto seeded = seedVolume(cli, ctx, name, repoVolume, checkoutDir); !seeded) {
      // An unseeded volume left behind would be mounted, empty, by every later spawn of this
      // repository; without it the next spawn seeds afresh.
      if (vol->madeNow) {
        // The job's ctx may be the very thing that ended the seeding, hence background(). A failed
        // removal is only logged, so the caller still gets the seeding error. The seed container
        // is gone by now, which matters because the Engine refuses to remove a volume that a
        // container uses.
        if (auto rm = cli.VolumeRemove(background(), repoVolume); !rm) {
          Log("docker: remove unseeded volume {}: {}", repoVolume, rm.error());
        }
      }
      return Fail(Error::Prefix(concat("seed ", repoVolume), seeded.error()));
    }
  }
  // Created without looking first: the Engine answers with success when the volume exists already.
  if (auto s = cli.VolumeCreate(ctx, sessionsVolume); !s) {
    return Fail(Error::Prefix(concat("volume ", sessionsVolume), s.error()));
  }

  ContainerSpec spec = detail::AgentContainerSpec(cfg, repo, repoVolume, sessionID);
  auto id = cli.ContainerCreate(ctx, detail::AgentContainerName(sessionID), spec);
  if (!id) return Fail(Error::Prefix("docker create", withNetworkHint(id.error(), cfg)));
  if (auto s = cli.ContainerStart(ctx, *id); !s) {
    // A container that was created but did not start still holds its name, and a second attempt
    // for the same session would fail on it.
    removeContainer(cli, background(), *id);
    return Fail(Error::Prefix("docker start", withNetworkHint(s.error(), cfg)));
  }
  return *id;
}

Result<RepoVolume> ensureRepoVolume(Engine& cli, const Context& ctx, std::string_view volume) {
  auto inspected = cli.VolumeInspect(ctx, volume);
  if (inspected) return RepoVolume{};
  if (auto s = cli.VolumeCreate(ctx, volume); !s) {
    return Fail(Error::Prefix(concat("volume ", volume), s.error()));
  }
  // Three outcomes follow from the inspection. Found gives {false, false} above; a not-found error
  // gives {true, true}; any other error gives {true, false}, which is seeded too but never removed
  // on failure, since it may have existed before this job.
  return RepoVolume{.fresh = true, .madeNow = inspected.error().Has(engineNotFound)};
}

Status seedVolume(Engine& cli, const Context& ctx, std::string_view name,
                  std::string_view repoVolume, std::string_view checkoutDir) {
  auto id = cli.ContainerCreate(ctx, concat(seedContainerPrefix, name),
                                detail::SeedContainerSpec(repoVolume, checkoutDir));
  if (!id) return Fail(id.error());
  // Runs on every return below, the successful one included. It is declared after id, so it is
  // destroyed before the string it refers to.
  struct RemoveSeed {
    Engine& cli;
    const std::string& id;
    ~RemoveSeed() { removeContainer(cli, background(), id); }
  } removeSeed{cli, *id};

  if (auto s = cli.ContainerStart(ctx, *id); !s) return s;
  // Must follow the start: the wait condition is "not running", which a container that was only
  // created meets at once. A copy that ended before this call is reported straight away.
  auto waited = cli.ContainerWait(ctx, *id);
  if (!waited) return Fail(waited.error());
  // A copy that failed would leave a partial workspace that later spawns take as seeded.
  if (!waited->Error.empty()) return Failf("copy failed: {}", waited->Error);
  // seedCommand spells the number 66 out, so the constant and the command must change together.
  // Tested before the general status check, which would otherwise hide the cause.
  if (waited->StatusCode == seedNoCheckoutStatus) {
    return Failf(
        "the checkout {} reached the seed container without its .git: the Engine binds paths of "
        "its own host, so the daemon's data directory must be bound at the same path inside and "
        "outside the daemon's container (e.g. -v /data:/data, with VELK_DB and VELK_REPO_DIR "
        "under it)",
        checkoutDir);
  }
  if (waited->StatusCode != 0) return Failf("copy exited with status {}", waited->StatusCode);
  return {};
}

void removeContainer(Engine& cli, const Context& ctx, std::string_view id) {
  (void)cli.ContainerRemove(ctx, id);
}

// stopTimeout limits the wait for the Engine's answer, not the grace period of the processes.
// ContainerStop names no grace period, so the Engine's own applies and stopTimeout has to leave
// room for it.
Status stopContainer(Engine& cli, std::string_view id) {
  return cli.ContainerStop(background(), id, stopTimeout);
}

namespace detail {

// "0f8e6a1c-2b3d-4e5f" gives "velk-agent-0f8e6a1c2b3d". A shorter id is used whole. Ids that share
// these 12 characters would clash, as the Engine allows a name once.
std::string AgentContainerName(std::string_view sessionID) {
  std::string compact;
  for (char c : sessionID) {
    if (c != '-') compact += c;
  }
  return concat(agentContainerPrefix, std::string_view(compact).substr(0, 12));
}

ContainerSpec AgentContainerSpec(const ContainerConfig& cfg, std::string_view repo,
                                 std::string_view repoVolume, std::string_view sessionID) {
  ContainerSpec spec;
  spec.Image = std::string(workerImage);
  spec.Env = {
      "ZAI_QUOLIX_API_KEY=" + cfg.modelKey,
      // Code in the container runs on repository content; what it can read is good for this
      // one session only.
      "VELK_TOKEN=" + SessionToken(daemonToken(), sessionID),
      "VELK_URL=" + cfg.containerURL,
      concat("VELK_SESSION_ID=", sessionID),
      "VELK_AGENT=1",
      concat("VELK_REPO=", repo),
  };
  spec.Labels = {{std::string(sessionLabel), std::string(sessionID)}};
  spec.Binds = {concat(repoVolume, ":/workspace"), concat(sessionsVolume, ":/pi-sessions")};
  struct stat st;
  // A regular file only: a misconfigured path must not hand the container the Engine's socket
  // or a directory of the daemon's.
  if (::stat(cfg.modelsPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    spec.Binds.push_back(cfg.modelsPath + ":/root/.pi/agent/models.json:ro");
  }
  spec.NetworkMode = cfg.network;
  spec.Memory = cfg.limits.memory;
  spec.NanoCpus = cfg.limits.nanoCPUs;
  spec.PidsLimit = cfg.limits.pids;
  return spec;
}

// No Env is set, so the copy runs without the API key or a token, and the checkout is mounted
// read-only so it cannot be changed.
ContainerSpec SeedContainerSpec(std::string_view repoVolume, std::string_view checkoutDir) {
  ContainerSpec spec;
  spec.Image = std::string(workerImage);
  spec.Cmd = {"sh", "-c", std::string(seedCommand)};
  spec.Binds = {concat(repoVolume, ":/workspace"), concat(checkoutDir, ":/src:ro")};
  return spec;
}

}  // namespace detail

}  // namespace velk
