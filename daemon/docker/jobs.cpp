/*
 * Runs spawn jobs on a pool of worker threads that grows on demand, one job at a time per
 * repository name, and keeps a record of each job for clients. Accept queues a job; a worker takes
 * it, calls the runner without the lock, and the runner reports its progress through Cloned,
 * Built, Started or Fail, each allowed only from certain states. Queue, records, busy names and
 * counters share mu_. A change is made and copied under that lock, then announced after it is
 * released. Finished records stay until newer ones push them out.
 */
#include "docker/jobs.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace velk {

namespace {

// Running counts as finished: the job is the spawning, which is over once the container has
// started.
bool finishedState(JobState s) {
  return s == JobState::Running || s == JobState::Failed || s == JobState::Removed;
}

// The states in which a worker runs the job's steps.
bool activeState(JobState s) {
  return s == JobState::Cloning || s == JobState::Building || s == JobState::Creating;
}

}  // namespace

std::string_view JobStateName(JobState s) {
  switch (s) {
    case JobState::Queued:
    case JobState::Cloning:
      return "cloning";
    case JobState::Building:
      return "building";
    case JobState::Creating:
      return "creating";
    case JobState::Running:
      return "running";
    case JobState::Failed:
    case JobState::Removed:
      return "error";
  }
  // The switch has no default, so a compiler can warn about a state left out; this line answers
  // for a value that is no enumerator.
  return "error";
}

Jobs::Jobs(unsigned maxWorkers, Runner run, Change onChange)
    : maxWorkers_(maxWorkers), run_(std::move(run)), onChange_(std::move(onChange)) {
  assert(maxWorkers_ > 0);
}

Jobs::~Jobs() {
  {
    // Set under mu_, or a worker that has just found nothing to do could miss the wake-up and
    // sleep on. A worker in the middle of a job finishes it first; jobs still queued are not run.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  // Joined without mu_, which the workers need in order to leave. Accept must not run any more,
  // since it may add to workers_.
  for (auto& t : workers_)
    t.join();
}

Status Jobs::Accept(JobSpec job) {
  change c;
  {
    std::lock_guard lock(mu_);
    // Counts waiting jobs only; those a worker has taken have left the queue. Refusing here leaves
    // no record and announces nothing.
    if (queue_.size() >= maxQueuedJobs) {
      return Failf("too many spawn jobs waiting ({})", maxQueuedJobs);
    }
    // A worker more while jobs outnumber the idle ones; those waiting for a busy repository
    // count too, which at worst makes a worker early.
    if (workers_.size() < maxWorkers_ && queue_.size() + 1 > idleWorkers_) {
      try {
        // With one idle worker, a first waiting job starts no thread (0 + 1 > 1 is false), a
        // second one does (1 + 1 > 1). The new thread waits at mu_ until this call releases it.
        workers_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error& e) {
        // Nobody would ever run it: refuse it as if it had never been.
        if (workers_.empty()) return Failf("cannot start a spawn worker: {}", e.what());
        // The workers there are take it in turn.
      }
    }
    assert(!records_.contains(job.sessionID));
    record& r = records_[job.sessionID];
    r.name = job.name;
    r.job.SessionID = job.sessionID;
    r.job.Repo = job.repo;
    // Must precede the move into the queue, which may empty job.sessionID.
    enterLocked(job.sessionID, r, JobState::Queued, "", "");
    queue_.push_back(std::move(job));
    checkLocked();
    c = changeLocked();
  }
  workAvailable_.notify_one();
  announce(std::move(c));
  return {};
}

void Jobs::Refuse(const std::string& sessionID, const std::string& repo,
                  const std::string& message) {
  change c;
  {
    std::lock_guard lock(mu_);
    assert(!records_.contains(sessionID));
    record& r = records_[sessionID];
    r.job.SessionID = sessionID;
    r.job.Repo = repo;
    enterLocked(sessionID, r, JobState::Failed, "", message);
    checkLocked();
    c = changeLocked();
  }
  announce(std::move(c));
}

bool Jobs::Cloned(const std::string& sessionID) {
  return transition(sessionID, {JobState::Cloning}, JobState::Building);
}

bool Jobs::Built(const std::string& sessionID) {
  return transition(sessionID, {JobState::Building}, JobState::Creating);
}

bool Jobs::Started(const std::string& sessionID, const std::string& containerID) {
  return transition(sessionID, {JobState::Creating}, JobState::Running, containerID);
}

bool Jobs::Fail(const std::string& sessionID, const std::string& containerID,
                const std::string& message) {
  return transition(sessionID, {JobState::Cloning, JobState::Building, JobState::Creating},
                    JobState::Failed, containerID, message);
}

bool Jobs::Removed(const std::string& sessionID) {
  bool moved = false;
  change c;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(sessionID);
    // A queued job is left alone, because its queue entry needs a Queued record when a worker
    // takes it. A job removed while it runs gets false from its next Cloned, Built, Started or
    // Fail.
    if (it != records_.end() && it->second.state != JobState::Queued &&
        it->second.state != JobState::Removed) {
      std::string containerID = it->second.job.ContainerID;  // kept as it was
      enterLocked(sessionID, it->second, JobState::Removed, containerID, "container removed");
      moved = true;
    }
    checkLocked();
    c = changeLocked();
  }
  announce(std::move(c));
  return moved;
}

std::vector<SpawnJob> Jobs::Snapshot() {
  std::lock_guard lock(mu_);
  // Uses up a generation number without announcing it, so the numbers onChange_ receives can have
  // gaps.
  return changeLocked().jobs;
}

bool Jobs::transition(const std::string& sessionID, std::initializer_list<JobState> from,
                      JobState to, const std::string& containerID, const std::string& message) {
  change c;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(sessionID);
    // The record may be gone as well as in another state, since old finished ones are dropped.
    // Either way nothing changes and nothing is announced.
    if (it == records_.end() ||
        std::find(from.begin(), from.end(), it->second.state) == from.end()) {
      return false;
    }
    enterLocked(sessionID, it->second, to, containerID, message);
    checkLocked();
    c = changeLocked();
  }
  announce(std::move(c));
  return true;
}

void Jobs::enterLocked(const std::string& sessionID, record& r, JobState to,
                       const std::string& containerID, const std::string& message) {
  // A new record is Queued until here, with nothing shown.
  const bool wasFinished = finishedState(r.state);
  // Compares the shown names, so Queued to Cloning, both "cloning", is logged once.
  if (to != JobState::Failed && to != JobState::Removed && r.job.State != JobStateName(to)) {
    Log("spawn: session {} ({}): {}", sessionID, r.job.Repo, JobStateName(to));
  }
  r.state = to;
  r.job.State = std::string(JobStateName(to));
  r.job.ContainerID = containerID;
  r.job.Message = message;
  // A Running job that is later removed was finished already: it keeps its place in finished_ and
  // is not listed twice.
  if (finishedState(to) && !wasFinished) {
    finished_.push_back(sessionID);
    // Drops the record that finished first. The one entered now is at the back, so the caller's
    // reference to it outlives this as long as maxFinishedJobs is above zero.
    while (finished_.size() > maxFinishedJobs) {
      records_.erase(finished_.front());
      finished_.pop_front();
    }
  }
}

Jobs::change Jobs::changeLocked() {
  change c;
  c.jobs.reserve(records_.size());
  for (const auto& [id, r] : records_)
    c.jobs.push_back(r.job);
  c.gen = ++gen_;
  return c;
}

// Called without mu_, so onChange_ may call back into Jobs. Calls from different threads can
// therefore arrive out of order; the higher gen is the newer list.
void Jobs::announce(change c) {
  if (onChange_) onChange_(std::move(c.jobs), c.gen);
}

// The oldest job whose repository is free: with a1, a2, b1 queued and a busy, b1 goes first. Jobs
// of one repository keep their order.
std::deque<JobSpec>::iterator Jobs::nextRunnableLocked() {
  return std::find_if(queue_.begin(), queue_.end(),
                      [this](const JobSpec& j) { return !busyNames_.contains(j.name); });
}

void Jobs::workerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idleWorkers_;
    // Set by the wait's predicate and valid until the erase below, because mu_ is held from the
    // last check on. When stopping_ ends the wait, next is not set, hence the return before it is
    // used.
    auto next = queue_.end();
    workAvailable_.wait(lock,
                        [&] { return stopping_ || (next = nextRunnableLocked()) != queue_.end(); });
    --idleWorkers_;
    if (stopping_) return;
    JobSpec job = std::move(*next);
    queue_.erase(next);
    busyNames_.insert(job.name);
    // Still the same to clients ("cloning"): nothing to announce.
    auto it = records_.find(job.sessionID);
    assert(it != records_.end() && it->second.state == JobState::Queued);
    enterLocked(job.sessionID, it->second, JobState::Cloning, "", "");
    checkLocked();
    lock.unlock();
    runGuarded(job);
    lock.lock();
    busyNames_.erase(job.name);
    // A job that waited for this repository may go now, on whichever worker is idle.
    workAvailable_.notify_all();
  }
}

void Jobs::runGuarded(const JobSpec& job) {
  try {
    // The runner must have brought the record to a finished state when it returns normally: the
    // repository's turn ends then, and an active record without it breaks an invariant.
    run_(job);
    return;
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the whole process, so it stops here.
    // The Fail below has no effect if the job had already finished.
    Log("docker: spawn job {} failed: {}", job.sessionID, e.what());
  } catch (...) {
    Log("docker: spawn job {} failed: unknown exception", job.sessionID);
  }
  try {
    Fail(job.sessionID, "", "internal error");
  } catch (...) {
    // Out of memory, most likely; the worker carries on with the next job.
  }
}

// Returns the first broken rule, or "" when all hold. The queue, finished_ and the records are
// compared in both directions, so an entry missing on either side is found.
std::string Jobs::invariantFailureLocked() const {
  if (queue_.size() > maxQueuedJobs) return "more jobs queued than maxQueuedJobs";
  if (finished_.size() > maxFinishedJobs) return "more finished jobs kept than maxFinishedJobs";
  std::set<std::string, std::less<>> queued, finished(finished_.begin(), finished_.end());
  for (const auto& j : queue_) {
    if (!queued.insert(j.sessionID).second) return "job " + j.sessionID + " queued twice";
    if (!records_.contains(j.sessionID)) return "job " + j.sessionID + " queued without record";
  }
  if (finished.size() != finished_.size()) return "a job listed twice as finished";
  std::set<std::string> running;  // names of the repositories whose jobs are active
  for (const auto& [id, r] : records_) {
    auto failure = [&](std::string_view what) {
      return fmt::format("job {} ({}): {}", id, r.job.State, what);
    };
    if (r.job.SessionID != id) return failure("its record names another session");
    if (r.job.State != JobStateName(r.state)) return failure("shown in another state");
    if (finishedState(r.state) != finished.contains(id)) {
      return failure(finishedState(r.state) ? "finished, not listed as finished"
                                            : "listed as finished");
    }
    if ((r.state == JobState::Queued) != queued.contains(id)) {
      return failure(r.state == JobState::Queued ? "queued, not in the queue"
                                                 : "in the queue, not queued");
    }
    if (!finishedState(r.state) && (!r.job.ContainerID.empty() || !r.job.Message.empty())) {
      return failure("a container or a message before it finished");
    }
    if (activeState(r.state)) {
      if (!busyNames_.contains(r.name)) return failure("runs without its repository's turn");
      if (!running.insert(r.name).second) return failure("a second job of its repository runs");
    }
    if (r.state == JobState::Running && !r.job.Message.empty()) {
      return failure("running with a message");
    }
    if (r.state == JobState::Removed && r.job.Message != "container removed") {
      return failure("removed without saying so");
    }
  }
  for (const auto& id : finished_) {
    if (!records_.contains(id)) return "finished job " + id + " without record";
  }
  return "";
}

// Call it only once a change is complete, as the rules do not hold halfway through one. With
// NDEBUG defined it does nothing; otherwise the broken rule is logged before the assert ends the
// process.
void Jobs::checkLocked() const {
#ifndef NDEBUG
  std::string failure = invariantFailureLocked();
  if (!failure.empty()) Log("docker: jobs: {}", failure);
  assert(failure.empty());
#endif
}

}  // namespace velk
