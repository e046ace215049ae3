// The container spawner: starts agent sessions in Docker containers from GitLab repositories,
// follows every spawn job through its states, and stops and removes a session's container.
//
// A spawn job's steps (checkout with git, the worker image, the volumes and the agent container)
// run on one of a bounded set of worker threads (docker/jobs.h, which holds the job states and
// their transitions). Jobs wait in a queue (showing "cloning") until a worker is free and no
// other job of their repository runs, so jobs of one repository run one at a time and a job
// waiting for its repository holds no worker. git and every Engine call have time limits, so a
// hung server ends its job in "error" and lets the repository go. Every change of a job is
// handed to the onChange callback that start-up gives (the hub's spawn-status broadcast): the
// spawner does not know the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "checkout/checkout.h"
#include "common/context.h"
#include "common/error.h"
#include "common/types.h"
#include "docker/backend.h"
#include "docker/jobs.h"

namespace velk {

class Store;
class IdleStop;

// "no container for session": RemoveSession found no container record.
const Error& errNoContainer();
// RemoveLeftover was asked for a container that is not a leftover: the Engine has no agent
// container of that id or name (errNotLeftover), or a record still names it
// (errContainerHasRecord, in the chain of a message that names the session).
const Error& errNotLeftover();
const Error& errContainerHasRecord();

// What the Engine and the container records disagree on.
struct Leftovers {
  std::vector<AgentContainer> containers;  // labelled, with no record
  std::vector<ContainerRow> records;       // the Engine has no container of this id
};

class Spawner {
 public:
  // Spawns through backend and clones into checkouts, on at most workers threads; onChange
  // gets every change of the job list (Jobs::Change): all the jobs, numbered. Sends nothing.
  static std::shared_ptr<Spawner> New(std::shared_ptr<Store> store,
                                      std::shared_ptr<ContainerBackend> backend,
                                      std::shared_ptr<Checkouts> checkouts, unsigned workers,
                                      Jobs::Change onChange);
  ~Spawner();

  // Copies of every job record, in no defined order. Any thread.
  std::vector<SpawnJob> JobsSnapshot();

  // Checks the worker image (the Engine probe, bounded by ctx), makes a session identifier,
  // records the job as "cloning", queues it for a worker and answers at once. Blocks on the
  // Engine: call it from the blocking pool. Errors: "docker unavailable: ...", the missing-image
  // message when the image is missing and so is the worker Dockerfile, and Jobs::Accept's. A
  // refused job leaves no record.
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

  // Idle stop (docker/idle_stop.h): a task that, every quarter of idle (within 250 ms and 30 s),
  // stops (and keeps) the container of every recorded session that has had no event and no
  // prompt for idle. Spawn it once, on an I/O thread's executor; it never ends.
  boost::asio::awaitable<void> RunIdleStop(std::chrono::milliseconds idle);
  // A prompt reached the session's agent: it is not idle. Any thread.
  void NotePrompt(const std::string& sessionID);

 private:
  Spawner();
  // The steps of one job, on a worker's thread.
  void runJob(const JobSpec& job);

  std::shared_ptr<Store> store_;
  std::shared_ptr<ContainerBackend> backend_;
  std::shared_ptr<Checkouts> checkouts_;
  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<IdleStop> idleStop_;
};

// Logs what FindLeftovers found, one line each ("leftovers: ..."), or that there is nothing.
void LogLeftovers(const Result<Leftovers>& found);

inline std::shared_ptr<Spawner> NewSpawner(std::shared_ptr<Store> store,
                                           std::shared_ptr<ContainerBackend> backend,
                                           std::shared_ptr<Checkouts> checkouts, unsigned workers,
                                           Jobs::Change onChange) {
  return Spawner::New(std::move(store), std::move(backend), std::move(checkouts), workers,
                      std::move(onChange));
}

}  // namespace velk
