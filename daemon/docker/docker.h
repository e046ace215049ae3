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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
class Checkouts;

// "no container for session": RemoveSession found no container record.
const Error& errNoContainer();
// RemoveLeftover was asked for a container that is not a leftover: the Engine has no agent
// container of that id or name (errNotLeftover), or a record still names it
// (errContainerHasRecord, in the chain of a message that names the session).
const Error& errNotLeftover();
const Error& errContainerHasRecord();

// The label every agent container carries, with its session identifier.
inline constexpr std::string_view sessionLabel = "velk.session";

// An agent container that no container record names.
struct LeftoverContainer {
  std::string ID;
  std::string Name;
  std::string State;      // the Engine's: "running", "exited", "created", ...
  std::string SessionID;  // its label
};
// What the Engine and the container records disagree on.
struct Leftovers {
  std::vector<LeftoverContainer> containers;  // labelled, with no record
  std::vector<ContainerRow> records;          // the Engine has no container of this id
};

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
  // Reads the stored GitLab token for a clone: nullopt when none is stored, an error when it
  // cannot be read. Called on a spawn worker's thread; it may block.
  using TokenReader = std::function<Result<std::optional<std::string>>()>;

  // Reads the spawner's environment and builds the Engine client; sends nothing. Fails with
  // "docker client: ..." when the client cannot be set up, and with an error of kind
  // settingsError (docker/container.h) when a container limit setting is malformed.
  static Result<std::shared_ptr<Spawner>> New(std::shared_ptr<Store> store,
                                              std::shared_ptr<Hub> hub, std::string baseURL,
                                              TokenReader readToken);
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

  // Lists the Engine's agent containers and the container records and gives what does not
  // match. Blocks on the Engine and the store. Errors: "docker unavailable: ...", a store error.
  // deadline bounds the Engine's listing (none: only ctx does).
  Result<Leftovers> FindLeftovers(ContextPtr ctx,
                                  std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // Removes (with force) a leftover agent container, named by its id or its name. Blocks.
  // Errors: errNotLeftover, errContainerHasRecord, "docker unavailable: ...",
  // "docker remove: ...", a store error.
  Status RemoveLeftover(ContextPtr ctx, const std::string& idOrName);

  // Whether the Engine answers a ping within deadline. Blocks.
  Status EnginePing(std::chrono::milliseconds deadline);

  // Idle stop: once started, a thread of its own stops (and keeps) the container of every
  // recorded session that has had no event and no prompt for idle. Call once, at start-up.
  void StartIdleStop(std::chrono::milliseconds idle);
  // A prompt reached the session's agent: it is not idle. Any thread.
  void NotePrompt(const std::string& sessionID);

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
  void idleLoop(std::chrono::milliseconds idle);
  void idleRound(std::chrono::milliseconds idle);

  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Engine> cli;
  std::unique_ptr<Config> cfg_;
  std::unique_ptr<Checkouts> checkouts_;
  unsigned maxWorkers_ = defaultSpawnWorkers;

  std::mutex mu;  // guards everything below (and every field of every job record)
  std::condition_variable workAvailable;  // a job was queued, or a repository became free
  std::map<std::string, jobRecord> jobs;
  std::deque<std::string> finishedOrder;  // session identifiers of finished jobs, oldest first
  std::deque<queuedJob> queue;            // accepted jobs no worker has taken yet
  std::set<std::string> busyNames;        // repositories a worker runs a job of
  unsigned workers = 0;                   // threads made (they run until the process ends)
  unsigned idleWorkers = 0;               // of them, waiting for a runnable job
  std::mutex promptMu_;                   // guards prompts_
  std::map<std::string, std::chrono::system_clock::time_point> prompts_;
  // The idle-stop thread's own: when it first saw each record, and the sessions it stopped.
  std::map<std::string, std::chrono::system_clock::time_point> watchedSince_;
  std::map<std::string, std::chrono::system_clock::time_point> idleStopped_;
};

// Logs what FindLeftovers found, one line each ("leftovers: ..."), or that there is nothing.
void LogLeftovers(const Result<Leftovers>& found);

inline Result<std::shared_ptr<Spawner>> NewSpawner(std::shared_ptr<Store> store,
                                                   std::shared_ptr<Hub> hub, std::string baseURL,
                                                   Spawner::TokenReader readToken) {
  return Spawner::New(std::move(store), std::move(hub), std::move(baseURL), std::move(readToken));
}

}  // namespace velk
