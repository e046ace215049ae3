// Where agent containers run, as the spawner needs it: six operations (image ready, start a
// session, stop, remove, list, ping). The Docker Engine is one implementation (EngineBackend,
// docker/engine_backend.h); a Docker Swarm or a Kubernetes backend implements the same six
// (docs/SCALING.md), so nothing here names an Engine object.
//
// Every operation blocks: call it from a spawn worker's thread or the blocking pool. Any number
// of threads may call at once. Errors are the backend's own texts, which the spawner wraps in
// its own ("docker stop: ...") unless an operation says its texts are final.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace velk {

// The label every agent container carries, with its session identifier.
inline constexpr std::string_view sessionLabel = "velk.session";

// What ImageReady is asked for.
enum class ImageWork {
  Check,  // would a job get its image? Makes nothing.
  Build,  // make it ready now, building it when it is missing
};

// What a session's container is started from.
struct SessionSpec {
  std::string sessionID;
  std::string repo;         // "group/project"
  std::string name;         // the repository's checkout name (Checkouts::Name): names its workspace
  std::string checkoutDir;  // the daemon's up-to-date checkout of it
};

// An agent container as the backend lists it.
struct AgentContainer {
  std::string ID;
  std::string Name;
  std::string State;      // the backend's: "running", "exited", "created", ...
  std::string SessionID;  // its sessionLabel
};

class ContainerBackend {
 public:
  virtual ~ContainerBackend() = default;

  // Image ready. Check: fails, with final texts, when a job could not get its image: "docker
  // unavailable: ..." when the backend does not answer, or a message saying what is missing and
  // how to supply it when the image is missing and cannot be made. Build: makes the image
  // ready; its error is the job's message.
  virtual Status ImageReady(const Context& ctx, ImageWork work) = 0;

  // Starts a session: its repository's workspace (made and filled from checkoutDir the first
  // time) and its agent container. Gives the container's id. On error no agent container of
  // this call remains; the error is the job's message.
  virtual Result<std::string> StartSession(const Context& ctx, const SessionSpec& spec) = 0;

  // Stops a container and keeps it, within a deadline of its own whatever the caller's; one that
  // has stopped already counts as stopped.
  virtual Status Stop(std::string_view id) = 0;

  // Removes a container, running or not.
  virtual Status Remove(const Context& ctx, std::string_view id) = 0;

  // Every agent container, running or not. deadline bounds the listing (none: only ctx does).
  virtual Result<std::vector<AgentContainer>> List(
      const Context& ctx, std::optional<std::chrono::milliseconds> deadline) = 0;

  // Whether the backend answers within deadline.
  virtual Status Ping(std::chrono::milliseconds deadline) = 0;
};

}  // namespace velk
