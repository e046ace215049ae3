// Spawn jobs: each job's state and visible record, the queue of accepted jobs and the worker
// threads that run them, one job of a repository at a time. Internal to the spawner, which runs
// the steps (docker/spawner.cpp) and reports each step's end here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/types.h"

namespace velk {

// Jobs accepted and waiting for a worker or for their repository; Accept refuses one more.
inline constexpr size_t maxQueuedJobs = 256;
// Finished jobs kept listed, the latest; older ones leave the list (and every broadcast of it).
inline constexpr size_t maxFinishedJobs = 100;

// The states of a spawn job. What holds in each (Jobs checks it after every transition; debug
// builds assert it):
//
//   Queued    in the queue; no worker has it. No container, no message. Shown as "cloning".
//   Cloning   a worker runs it and holds its repository's turn: no other job of the repository
//             runs. No container, no message. Shown as "cloning".
//   Building  as Cloning; the checkout is up to date. Shown as "building".
//   Creating  as Building; the worker image exists. Shown as "creating".
//   Running   finished: its container runs and has a record. ContainerID set, no message.
//   Failed    finished: Message says why (never empty); ContainerID set only when the container
//             started and its record could not be stored. Shown as "error".
//   Removed   finished: its container was stopped and removed, its record deleted.
//             Message "container removed", ContainerID as it was. Shown as "error".
//
// A finished job holds no turn and sits in the list of finished jobs (the latest
// maxFinishedJobs are kept; an older one is forgotten). A job that is not finished is in the
// queue exactly when it is Queued.
//
// Transitions, one function each; any other is refused (ignored, and false):
//
//   (none)    --Accept-->   Queued      Start accepted it
//   (none)    --Refuse-->   Failed      Start could not name its checkout
//   Queued    --(a worker takes it)-->  Cloning
//   Cloning   --Cloned-->   Building
//   Building  --Built-->    Creating
//   Creating  --Started-->  Running     container started and recorded
//   Cloning, Building, Creating  --Fail-->  Failed
//   Cloning, Building, Creating, Running, Failed  --Removed-->  Removed
//
// So a job whose container is removed while its worker still records it stays Removed, and a
// job that failed is never shown running.
enum class JobState { Queued, Cloning, Building, Creating, Running, Failed, Removed };
// What clients see of a state ("state" of SpawnJob): "cloning", "building", "creating",
// "running" or "error".
std::string_view JobStateName(JobState s);

// What a worker needs to run an accepted job.
struct JobSpec {
  std::string sessionID;
  std::string repo;
  std::string branch;
  std::string name;  // the repository's checkout name (Checkouts::Name): it selects the turn
};

class Jobs {
 public:
  // Runs one job's steps on a worker thread; it reports their ends through the transitions.
  // Whatever it lets through (an exception) fails the job with "internal error" and is logged;
  // the worker goes on.
  using Runner = std::function<void(const JobSpec&)>;
  // Every change of what clients see: a copy of every record, in no defined order, numbered
  // (gen) as it was taken, so that a receiver keeps the highest. Called after the lock is
  // released, on the thread that made the change; changes on several threads may arrive out of
  // order.
  using Change = std::function<void(std::vector<SpawnJob> jobs, uint64_t gen)>;

  Jobs(unsigned maxWorkers, Runner run, Change onChange);
  // Stops the workers once their jobs are done and joins them (the daemon never gets here: it
  // ends without destructors).
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // (none) -> Queued, and a worker made when the queued jobs outnumber the idle workers (up to
  // maxWorkers). Errors, leaving no record: "too many spawn jobs waiting (<n>)" when
  // maxQueuedJobs wait already, "cannot start a spawn worker: ..." when there is no worker and
  // none can be made.
  Status Accept(JobSpec job);
  // (none) -> Failed with message.
  void Refuse(const std::string& sessionID, const std::string& repo, const std::string& message);
  bool Cloned(const std::string& sessionID);
  bool Built(const std::string& sessionID);
  bool Started(const std::string& sessionID, const std::string& containerID);
  // containerID: the container that started and could not be recorded; else empty.
  bool Fail(const std::string& sessionID, const std::string& containerID,
            const std::string& message);
  // Announces the list also when nothing changed: false when the session has no job (its
  // container was made before a restart), or its job is not in a state that moves to Removed.
  bool Removed(const std::string& sessionID);

  // Copies of every record, in no defined order. Any thread.
  std::vector<SpawnJob> Snapshot();

 private:
  struct record {
    JobState state = JobState::Queued;
    std::string name;  // JobSpec::name
    SpawnJob job;      // what clients see; its State follows state
  };
  struct change {
    std::vector<SpawnJob> jobs;
    uint64_t gen = 0;
  };

  // Moves the session's job from one of from to to, with the container and message given, and
  // announces it; false, and nothing changes, when the job is in none of from.
  bool transition(const std::string& sessionID, std::initializer_list<JobState> from, JobState to,
                  const std::string& containerID = {}, const std::string& message = {});
  // Under mu_: sets r's state and visible record, and logs the state clients see now when it
  // is one a job passes on its way ("spawn: session ID (REPO): STATE"); a failure is logged by
  // the step that failed, a removal by the removal.
  void enterLocked(const std::string& sessionID, record& r, JobState to,
                   const std::string& containerID, const std::string& message);
  // Under mu_: the list for onChange, numbered.
  change changeLocked();
  void announce(change c);
  // Under mu_: the first queued job whose repository no worker runs, or queue_.end().
  std::deque<JobSpec>::iterator nextRunnableLocked();
  // A worker thread: takes the first runnable job, runs it, repeats; never ends.
  void workerLoop();
  void runGuarded(const JobSpec& job);
  // Under mu_: "" when every fact of the states above holds, else the first that does not.
  std::string invariantFailureLocked() const;
  void checkLocked() const;

  const unsigned maxWorkers_;
  const Runner run_;
  const Change onChange_;

  mutable std::mutex mu_;                  // guards everything below
  std::condition_variable workAvailable_;  // a job was queued, or a repository became free
  std::map<std::string, record> records_;  // by session identifier
  std::deque<std::string> finished_;       // session identifiers of finished jobs, oldest first
  std::deque<JobSpec> queue_;              // the Queued jobs, oldest first
  std::set<std::string> busyNames_;        // repositories a worker runs a job of
  std::vector<std::thread> workers_;       // made as jobs arrive; they run until ~Jobs
  unsigned idleWorkers_ = 0;               // of them, waiting for a runnable job
  bool stopping_ = false;                  // ~Jobs: workers end once their job is done
  uint64_t gen_ = 0;                       // the number of the last list announced

  friend struct JobsTesting;
};

}  // namespace velk
