// The container spawner: starts agent sessions in Docker containers from GitLab repositories,
// follows every spawn job through its states, and stops and removes a session's container.
//
// A spawn job runs on one of a bounded set of worker threads: checkout with git, the worker
// image, the volumes and the agent container. Jobs wait in a queue (showing "cloning") until a
// worker is free and no other job of their repository runs, so jobs of one repository run one
// at a time and a job waiting for its repository holds no worker. git and every Engine call have
// time limits, so a hung server ends its job in "error" and lets the repository go. Every change
// of a job is pushed to every browser through the hub. Spawner::mu guards the job records, the
// queue and the workers' bookkeeping, and is never held while calling the hub, the store, git or
// the Engine.
//
// Job states:
//   (Start) -> cloning -> building -> creating -> running
//                 |           |           |          (any) --RemoveSession--> error
//                 +-----------+-----------+--> error              "container removed"
// A job in "running" or "error" is finished; the list keeps the latest maxFinishedJobs of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/types.h"

namespace velk {

class Store;
class Hub;
class Engine;
namespace detail {
class RepoNamer;
}

// "no container for session": RemoveSession found no container record.
const Error& errNoContainer();

// Worker threads that run spawn jobs, at most (VELK_SPAWN_WORKERS); made as jobs arrive.
inline constexpr unsigned defaultSpawnWorkers = 4;
// Jobs accepted and waiting for a worker or for their repository; Start refuses one more.
inline constexpr size_t maxQueuedJobs = 256;
// Finished jobs kept listed, the latest; older ones leave the list (and every broadcast of it).
inline constexpr size_t maxFinishedJobs = 100;

// The states of a spawn job, as clients see them ("state" of SpawnJob).
enum class JobState { Cloning, Building, Creating, Running, Error };
std::string_view JobStateName(JobState s);

class Spawner {
 public:
  // Reads the spawner's environment and builds the Engine client; sends nothing. Fails with
  // "docker client: ..." when the client cannot be set up, and with an error of kind
  // settingsError (docker/container.h) when a container limit setting is malformed.
  static Result<std::shared_ptr<Spawner>> New(std::shared_ptr<Store> store,
                                              std::shared_ptr<Hub> hub, std::string baseURL);
  ~Spawner();

  // Copies of every job record, in no defined order. Any thread.
  std::vector<SpawnJob> JobsSnapshot();

  // Checks the worker image (the Engine probe, bounded by ctx), makes a session identifier,
  // records the job as "cloning", queues it for a worker and answers at once. Blocks on the
  // Engine: call it from the blocking pool. Errors: "docker unavailable: ...", the missing-image
  // message when the image is missing and so is the worker Dockerfile, "too many spawn jobs
  // waiting (<n>)" when maxQueuedJobs wait already, "cannot start a spawn worker: ..." when no
  // worker exists and none can be made. A refused job leaves no record.
  Result<SpawnResult> Start(ContextPtr ctx, const std::string& repo, const std::string& branch);

  // Stops and removes the session's container and forgets its record. Blocks on the Engine.
  // Errors: errNoContainer, "docker stop: ...", or a store error.
  Status RemoveSession(ContextPtr ctx, const std::string& sessionID);

  struct Config;

 private:
  struct queuedJob {
    std::string repo, branch, sessionID;
    std::string name;  // the repository's checkout name (RepoNamer), which selects its turn
  };
  struct jobRecord {
    SpawnJob job;
    bool finished = false;  // "running" or "error"; it then has a place in finishedOrder
  };

  Spawner();
  // A worker thread: takes the first queued job whose repository is free, runs it, repeats.
  void workerLoop();
  // runJob with the last guard: an exception ends that job in "error", never the process.
  void runGuarded(const queuedJob& job);
  void runJob(const queuedJob& job);
  void setJob(const std::string& sessionID, const std::string& repo, JobState state,
              const std::string& containerID, const std::string& message);
  // Under mu: marks the record finished and drops the oldest finished beyond maxFinishedJobs.
  void finishLocked(const std::string& sessionID, jobRecord& r);
  // Under mu: the first queued job whose repository no worker runs, or queue.end().
  std::deque<queuedJob>::iterator nextRunnableLocked();

  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Engine> cli;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<detail::RepoNamer> namer_;
  unsigned maxWorkers_ = defaultSpawnWorkers;

  std::mutex mu;  // guards everything below (and every field of every job record)
  std::condition_variable workAvailable;  // a job was queued, or a repository became free
  std::map<std::string, jobRecord> jobs;
  std::deque<std::string> finishedOrder;  // session identifiers of finished jobs, oldest first
  std::deque<queuedJob> queue;            // accepted jobs no worker has taken yet
  std::set<std::string> busyNames;        // repositories a worker runs a job of
  unsigned workers = 0;                   // threads made (they run until the process ends)
  unsigned idleWorkers = 0;               // of them, waiting for a runnable job
};

inline Result<std::shared_ptr<Spawner>> NewSpawner(std::shared_ptr<Store> store,
                                                   std::shared_ptr<Hub> hub, std::string baseURL) {
  return Spawner::New(std::move(store), std::move(hub), std::move(baseURL));
}

}  // namespace velk
