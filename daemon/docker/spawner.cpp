// The spawner: starting a job, its steps, session removal, leftovers and the idle stop.
#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>

#include <boost/asio/use_future.hpp>

#include "checkout/checkout.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/uuid.h"
#include "docker/docker.h"
#include "docker/idle_stop.h"
#include "store/store.h"

namespace velk {

// RemoveSession answers this when the store has no row for the session; a lookup that fails
// returns the store's own error instead.
const Error& errNoContainer() {
  static const Error e = Error::Sentinel("no container for session");
  return e;
}

const Error& errNotLeftover() {
  static const Error e = Error::Sentinel("no leftover agent container of that id or name");
  return e;
}

// RemoveLeftover wraps this in a message that names the owning session and the request that
// removes its container.
const Error& errContainerHasRecord() {
  static const Error e = Error::Sentinel("the container has a record");
  return e;
}

Spawner::Spawner() = default;
Spawner::~Spawner() = default;

// The order of the assignments matters: IdleStop is built from store_ and backend_, so both are
// set before it. The runner given to Jobs reaches store_, backend_ and checkouts_ through the raw
// pointer, so jobs_ comes last, when they are all in place.
std::shared_ptr<Spawner> Spawner::New(std::shared_ptr<Store> store,
                                      std::shared_ptr<ContainerBackend> backend,
                                      std::shared_ptr<Checkouts> checkouts, unsigned workers,
                                      Jobs::Change onChange) {
  std::shared_ptr<Spawner> s(new Spawner());
  s->store_ = std::move(store);
  s->backend_ = std::move(backend);
  s->idleStop_ = std::make_unique<IdleStop>(s->store_, s->backend_);
  s->checkouts_ = std::move(checkouts);
  // The spawner lives as long as the process, so its workers may hold it.
  Spawner* self = s.get();
  s->jobs_ = std::make_unique<Jobs>(
      workers, [self](const JobSpec& job) { self->runJob(job); }, std::move(onChange));
  return s;
}

std::vector<SpawnJob> Spawner::JobsSnapshot() {
  return jobs_->Snapshot();
}

// Returns as soon as the job is queued; the steps run later in runJob on a worker, and their
// outcome shows only in the job list. An image that is not ready or a full queue is an error with
// no job left behind.
Result<SpawnResult> Spawner::Start(ContextPtr ctx, const std::string& repo,
                                   const std::string& branch) {
  // Check only looks at the image; the build is left to runJob, which asks again with
  // ImageWork::Build.
  if (auto ready = backend_->ImageReady(*ctx, ImageWork::Check); !ready) return Fail(ready.error());
  std::string sessionID = newUUID();
  auto name = checkouts_->Name(repo);
  // A repository that has no checkout name is not an error of the call: the caller gets a session
  // identifier, and the job under it is already Failed with the reason.
  if (!name) {
    jobs_->Refuse(sessionID, repo, name.error().message());
    return SpawnResult{sessionID, ""};
  }
  if (auto accepted = jobs_->Accept({sessionID, repo, branch, *name}); !accepted) {
    return Fail(accepted.error());
  }
  return SpawnResult{sessionID, ""};
}

// Runs on a worker thread and may block. Each step that ends well is reported to Jobs before the
// next begins, and the first that fails reports once through fail and ends the run. The step names
// given to fail go to the log only; clients see the message.
void Spawner::runJob(const JobSpec& job) {
  const std::string& repo = job.repo;
  const std::string& sessionID = job.sessionID;
  auto fail = [&](std::string_view step, const std::string& containerID,
                  const std::string& message) {
    Log("spawn: session {} ({}): error in {}: {}", sessionID, repo, step, message);
    jobs_->Fail(sessionID, containerID, message);
  };
  using Clock = std::chrono::steady_clock;
  // The worker takes a job once its repository is free: the wait for it is not counted.
  auto began = Clock::now();
  // Observes the time since the previous step ended and restarts the clock: a clone done at 4 s
  // and a build done at 10 s count as 4 and 6. A step that fails is not observed, because its
  // return comes before took.
  auto took = [&](SpawnStep step) {
    auto now = Clock::now();
    metrics().spawnStepSeconds[static_cast<size_t>(step)].ObserveSeconds(now - began);
    began = now;
  };
  if (auto st = checkouts_->Update(repo, job.branch, job.name); !st) {
    return fail("clone", "", st.error().message());
  }
  took(SpawnStep::Clone);
  // The backend's own time limits bound each call (VELK_ENGINE_TIMEOUT, VELK_BUILD_TIMEOUT).
  auto noDeadline = Context::Background();
  // A job that is no longer this worker's to run (its container removed) goes no further.
  if (!jobs_->Cloned(sessionID)) return;
  if (auto st = backend_->ImageReady(*noDeadline, ImageWork::Build); !st) {
    return fail("build", "", st.error().message());
  }
  took(SpawnStep::Build);
  // Asked before StartSession, so that a job removed during the build starts no container.
  if (!jobs_->Built(sessionID)) return;
  auto id = backend_->StartSession(*noDeadline, {.sessionID = sessionID,
                                                 .repo = repo,
                                                 .name = job.name,
                                                 .checkoutDir = checkouts_->Dir(job.name)});
  if (!id) return fail("create", "", id.error().message());
  took(SpawnStep::Create);
  // Blocks this worker until the store has answered. The row must exist before Started, since
  // RemoveSession finds the container through it.
  auto stored = store_->UpsertContainer(sessionID, *id, repo, boost::asio::use_future).get();
  if (!stored) {
    // The container keeps running; without a record it cannot be removed through the API.
    return fail("record", *id, "container started but not persisted: " + stored.error().message());
  }
  // The result needs no check, as nothing follows: a job that was removed in the meantime refuses
  // the transition.
  jobs_->Started(sessionID, *id);
}

// Stops the container, removes it, deletes its row and then moves the job, in that order. When the
// stop fails the row stays, so the same call can be repeated; when the delete fails the job keeps
// its state.
Status Spawner::RemoveSession(ContextPtr ctx, const std::string& sessionID) {
  auto row = store_->GetContainer(sessionID, boost::asio::use_future).get();
  if (!row) return Fail(row.error());
  // The lookup has two layers: the outer one is the store's failure, the inner one is empty when
  // the session has no row.
  if (!*row) return Fail(errNoContainer());
  const std::string id = (*row)->ContainerID;
  if (auto st = backend_->Stop(id); !st) return Fail(Error::Prefix("docker stop", st.error()));
  // A removal that fails leaves a leftover, which FindLeftovers shows.
  (void)backend_->Remove(*ctx, id);
  if (auto st = store_->DeleteContainer(sessionID, boost::asio::use_future).get(); !st) {
    return st;
  }
  Log("spawn: session {} ({}): container {} removed", sessionID, (*row)->Repo, id);
  // Also without a job (a container of an earlier run): the list goes out unchanged.
  jobs_->Removed(sessionID);
  return {};
}

// Compares the backend's containers with the store's rows in both directions by container ID. With
// containers a and b and rows for b and c, a is returned as a container without a record and c as
// a record without a container.
Result<Leftovers> Spawner::FindLeftovers(ContextPtr ctx,
                                         std::optional<std::chrono::milliseconds> deadline) {
  auto listed = backend_->List(*ctx, deadline);
  if (!listed) return Fail(Error::Prefix("docker unavailable", listed.error()));
  auto rows = store_->Containers(boost::asio::use_future).get();
  if (!rows) return Fail(rows.error());
  std::set<std::string, std::less<>> recorded, present;
  for (const auto& r : *rows)
    recorded.insert(r.ContainerID);
  Leftovers out;
  for (auto& c : *listed) {
    // The ID is noted before the move below empties c; the second loop needs the IDs of all listed
    // containers, recorded or not.
    present.insert(c.ID);
    if (!recorded.contains(c.ID)) out.containers.push_back(std::move(c));
  }
  for (auto& r : *rows) {
    if (!present.contains(r.ContainerID)) out.records.push_back(std::move(r));
  }
  return out;
}

// Removes only a container that the backend lists and no row names. One with a row has to go
// through RemoveSession, which also deletes the row and updates the job list.
Status Spawner::RemoveLeftover(ContextPtr ctx, const std::string& idOrName) {
  auto listed = backend_->List(*ctx, std::nullopt);
  if (!listed) return Fail(Error::Prefix("docker unavailable", listed.error()));
  auto it = std::find_if(listed->begin(), listed->end(), [&](const AgentContainer& c) {
    // The whole ID or the whole name must match, not a prefix. The test for empty keeps an empty
    // argument from matching a container whose name is empty.
    return !idOrName.empty() && (c.ID == idOrName || c.Name == idOrName);
  });
  if (it == listed->end()) return Fail(errNotLeftover());
  auto rows = store_->Containers(boost::asio::use_future).get();
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    // Compares the ID of the container found, so a lookup by name is checked against the rows as
    // well.
    if (r.ContainerID == it->ID) {
      return Fail(
          Error::Wrap(errContainerHasRecord(),
                      fmt::format("container {} belongs to session {}: remove it with DELETE "
                                  "/api/sessions/{}/container",
                                  idOrName, r.SessionID, r.SessionID)));
    }
  }
  // Unlike in RemoveSession, a failed removal is returned, since it is the whole purpose of the
  // call.
  if (auto st = backend_->Remove(*ctx, it->ID); !st) {
    return Fail(Error::Prefix("docker remove", st.error()));
  }
  Log("spawn: leftover container {} ({}, session {}) removed", it->Name, it->ID, it->SessionID);
  return {};
}

// Writes one line for each leftover. A container's line carries the request that removes it; a
// record's line only reports the loss.
void LogLeftovers(const Result<Leftovers>& found) {
  if (!found) {
    Log("leftovers: {}", found.error());
    return;
  }
  if (found->containers.empty() && found->records.empty()) {
    Log("leftovers: none: every agent container has a record and every record a container");
    return;
  }
  for (const auto& c : found->containers) {
    Log("leftovers: agent container {} ({}, {}, session {}) has no record; remove it with "
        "DELETE /api/containers/{}",
        c.Name, c.ID, c.State, c.SessionID, c.ID);
  }
  for (const auto& r : found->records) {
    Log("leftovers: the container {} of session {} ({}) is gone from the Engine", r.ContainerID,
        r.SessionID, r.Repo);
  }
}

Status Spawner::EnginePing(std::chrono::milliseconds deadline) {
  return backend_->Ping(deadline);
}

void Spawner::NotePrompt(const std::string& sessionID) {
  idleStop_->NotePrompt(sessionID);
}

// Not a coroutine itself: it hands on the awaitable of idleStop_, which does nothing until the
// caller awaits or spawns it, and which needs this spawner alive while it runs.
boost::asio::awaitable<void> Spawner::RunIdleStop(std::chrono::milliseconds idle) {
  return idleStop_->Run(idle);
}

}  // namespace velk
