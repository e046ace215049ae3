// The six operations of ContainerBackend on one Docker Engine: the worker image checked and
// built there (docker/image.h), the workspace volume, its seed and the agent container
// (docker/container.h), and the Engine's own stop, removal, listing and ping (docker/engine.h).
#pragma once

#include <memory>

#include "docker/backend.h"
#include "docker/container.h"
#include "docker/engine.h"
#include "docker/image.h"

namespace velk {

class EngineBackend final : public ContainerBackend {
 public:
  EngineBackend(std::shared_ptr<Engine> engine, WorkerImage image, ContainerConfig container);

  // Check: the image listing ("docker unavailable: <the Engine's error>"), then, for a missing
  // image, that the worker Dockerfile is there ("image velk-worker:latest not found and no
  // worker Dockerfile at <path> (set VELK_WORKER_DOCKERFILE or run `make worker-image`)").
  // Build: ensureImage.
  Status ImageReady(const Context& ctx, ImageWork work) override;
  // createAndStart.
  Result<std::string> StartSession(const Context& ctx, const SessionSpec& spec) override;
  // stopContainer: stopTimeout.
  Status Stop(std::string_view id) override;
  Status Remove(const Context& ctx, std::string_view id) override;
  // The containers labelled sessionLabel.
  Result<std::vector<AgentContainer>> List(
      const Context& ctx, std::optional<std::chrono::milliseconds> deadline) override;
  Status Ping(std::chrono::milliseconds deadline) override;

 private:
  const std::shared_ptr<Engine> engine_;
  const WorkerImage image_;
  const ContainerConfig container_;
};

}  // namespace velk
