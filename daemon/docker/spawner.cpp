// Spawn jobs: start, the job task, the job records, session removal.
#include <sys/stat.h>

#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/env.h"
#include "common/log.h"
#include "common/path.h"
#include "common/uuid.h"
#include "docker/checkout.h"
#include "docker/container.h"
#include "docker/docker.h"
#include "docker/engine.h"
#include "docker/image.h"
#include "hub/hub.h"
#include "store/store.h"

namespace velk {

namespace {

constexpr const char* defaultDockerfile = "/app/build/docker/worker.Dockerfile";
constexpr const char* defaultReposDir = "/data/repos";
// Agent containers reach the daemon by the name of its container on the container network.
constexpr const char* defaultContainerURL = "ws://velk:8686/agent/ws";
constexpr const char* defaultNetwork = "velk-net";
constexpr const char* defaultModelsPath = "/app/build/docker/worker-models.json";

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  return s;
}

}  // namespace

std::string_view JobStateName(JobState s) {
  switch (s) {
    case JobState::Cloning:
      return "cloning";
    case JobState::Building:
      return "building";
    case JobState::Creating:
      return "creating";
    case JobState::Running:
      return "running";
    case JobState::Error:
      return "error";
  }
  return "error";
}

const Error& errNoContainer() {
  static const Error e = Error::Sentinel("no container for session");
  return e;
}

struct Spawner::Config {
  std::string baseURL;
  std::string reposDir;
  WorkerImage image;
  ContainerConfig container;
  detail::CheckoutConfig checkout;
};

Spawner::Spawner() = default;
Spawner::~Spawner() = default;

Result<std::shared_ptr<Spawner>> Spawner::New(std::shared_ptr<Store> store,
                                              std::shared_ptr<Hub> hub, std::string baseURL) {
  auto limits = ContainerLimitsFromEnv();
  if (!limits) return Fail(limits.error());
  auto engine = Engine::New(EngineConfig::FromEnv());
  if (!engine) return Fail(Error::Prefix("docker client", engine.error()));

  std::shared_ptr<Spawner> s(new Spawner());
  s->store = store;
  s->hub = std::move(hub);
  s->cli = std::move(*engine);
  auto cfg = std::make_unique<Config>();
  cfg->baseURL = trimTrailingSlashes(std::move(baseURL));
  cfg->image.dockerfile = envOr("VELK_WORKER_DOCKERFILE", defaultDockerfile);
  cfg->reposDir = envOr("VELK_REPO_DIR", defaultReposDir);
  cfg->image.buildContext = envOr("VELK_WORKER_CONTEXT", DirOf(DirOf(cfg->image.dockerfile)));
  cfg->container.containerURL = envOr("VELK_CONTAINER_VELK_URL", defaultContainerURL);
  cfg->container.network = envOr("VELK_CONTAINER_NETWORK", defaultNetwork);
  cfg->container.modelsPath = envOr("VELK_WORKER_MODELS", defaultModelsPath);
  cfg->container.limits = *limits;
  cfg->checkout.baseURL = cfg->baseURL;
  cfg->checkout.reposDir = cfg->reposDir;
  cfg->checkout.readToken = [store]() -> Result<std::optional<std::string>> {
    return store->GetSetting("gitlab_pat", boost::asio::use_future).get();
  };
  s->namer_ = std::make_unique<detail::RepoNamer>(cfg->checkout);
  s->cfg_ = std::move(cfg);
  return s;
}

std::vector<SpawnJob> Spawner::JobsSnapshot() {
  std::lock_guard lock(mu);
  std::vector<SpawnJob> out;
  out.reserve(jobs.size());
  for (const auto& [id, job] : jobs)
    out.push_back(job);
  return out;
}

void Spawner::setJob(const std::string& sessionID, const std::string& repo, JobState state,
                     const std::string& containerID, const std::string& message) {
  {
    std::lock_guard lock(mu);
    SpawnJob& job = jobs[sessionID];
    job.SessionID = sessionID;
    job.Repo = repo;
    job.State = std::string(JobStateName(state));
    job.ContainerID = containerID;
    job.Message = message;
  }
  // After the lock: the broadcast calls back into JobsSnapshot.
  hub->BroadcastSpawnStatus();
}

std::shared_ptr<std::mutex> Spawner::slugLock(const std::string& name) {
  std::lock_guard lock(mu);
  auto& m = slugLocks[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Result<SpawnResult> Spawner::Start(ContextPtr ctx, const std::string& repo,
                                   const std::string& branch) {
  auto exists = imageExists(*cli, *ctx);
  if (!exists) return Fail(Error::Prefix("docker unavailable", exists.error()));
  struct stat st {};
  if (!*exists && ::stat(cfg_->image.dockerfile.c_str(), &st) != 0) {
    return Failf(
        "image {} not found and no worker Dockerfile at {} (set {} or run `make worker-image`)",
        workerImage, cfg_->image.dockerfile, "VELK_WORKER_DOCKERFILE");
  }
  std::string sessionID = newUUID();
  setJob(sessionID, repo, JobState::Cloning, "", "");
  // Jobs are not tracked or awaited: they end with the process.
  std::thread([self = this, repo, branch, sessionID] {
    self->runJob(repo, branch, sessionID);
  }).detach();
  return SpawnResult{sessionID, ""};
}

void Spawner::runJob(std::string repo, std::string branch, std::string sessionID) {
  auto fail = [&](const std::string& containerID, const std::string& message) {
    setJob(sessionID, repo, JobState::Error, containerID, message);
  };
  auto name = namer_->Name(repo);
  if (!name) return fail("", name.error().message());
  auto repoLock = slugLock(*name);
  std::lock_guard held(*repoLock);

  if (auto st = detail::cloneOrUpdate(cfg_->checkout, repo, branch, *name); !st) {
    return fail("", st.error().message());
  }
  auto noDeadline = Context::Background();
  setJob(sessionID, repo, JobState::Building, "", "");
  if (auto st = ensureImage(*cli, *noDeadline, cfg_->image); !st) {
    return fail("", st.error().message());
  }
  setJob(sessionID, repo, JobState::Creating, "", "");
  auto id = createAndStart(*cli, *noDeadline, cfg_->container, repo, *name,
                           detail::checkoutDir(cfg_->checkout, *name), sessionID);
  if (!id) return fail("", id.error().message());
  auto stored = store->UpsertContainer(sessionID, *id, repo, boost::asio::use_future).get();
  if (!stored) {
    // The container keeps running; without a record it cannot be removed through the API.
    return fail(*id, "container started but not persisted: " + stored.error().message());
  }
  setJob(sessionID, repo, JobState::Running, *id, "");
}

Status Spawner::RemoveSession(ContextPtr ctx, const std::string& sessionID) {
  auto row = store->GetContainer(sessionID, boost::asio::use_future).get();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(errNoContainer());
  const std::string id = (*row)->ContainerID;
  if (auto st = stopContainer(*cli, id); !st) return Fail(Error::Prefix("docker stop", st.error()));
  removeContainer(*cli, *ctx, id);
  if (auto st = store->DeleteContainer(sessionID, boost::asio::use_future).get(); !st) {
    return st;
  }
  {
    std::lock_guard lock(mu);
    if (auto it = jobs.find(sessionID); it != jobs.end()) {
      it->second.State = std::string(JobStateName(JobState::Error));
      it->second.Message = "container removed";
    }
  }
  hub->BroadcastSpawnStatus();
  return {};
}

}  // namespace velk
