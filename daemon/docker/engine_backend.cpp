/*
 * Carries out the backend operations on one Docker Engine, handing each to the image, container or
 * Engine client functions with the stored image and container settings filled in. What it adds
 * itself is the early look for a missing image's Dockerfile and the turning of listed containers
 * into agent containers.
 */
#include "docker/engine_backend.h"

#include <sys/stat.h>

#include <utility>

namespace velk {

EngineBackend::EngineBackend(std::shared_ptr<Engine> engine, WorkerImage image,
                             ContainerConfig container)
    : engine_(std::move(engine)), image_(std::move(image)), container_(std::move(container)) {}

Status EngineBackend::ImageReady(const Context& ctx, ImageWork work) {
  if (work == ImageWork::Build) return ensureImage(*engine_, ctx, image_);
  auto exists = imageExists(*engine_, ctx);
  if (!exists) return Fail(Error::Prefix("docker unavailable", exists.error()));
  struct stat st {};
  // An image that exists needs no Dockerfile, so the path is looked at only when the listing found
  // none. Nothing is built on this path.
  if (!*exists && ::stat(image_.dockerfile.c_str(), &st) != 0) {
    return Failf(
        "image {} not found and no worker Dockerfile at {} (set {} or run `make worker-image`)",
        workerImage, image_.dockerfile, "VELK_WORKER_DOCKERFILE");
  }
  return {};
}

Result<std::string> EngineBackend::StartSession(const Context& ctx, const SessionSpec& spec) {
  return createAndStart(*engine_, ctx, container_, spec.repo, spec.name, spec.checkoutDir,
                        spec.sessionID);
}

Status EngineBackend::Stop(std::string_view id) {
  return stopContainer(*engine_, id);
}

Status EngineBackend::Remove(const Context& ctx, std::string_view id) {
  return engine_->ContainerRemove(ctx, id);
}

Result<std::vector<AgentContainer>> EngineBackend::List(
    const Context& ctx, std::optional<std::chrono::milliseconds> deadline) {
  auto listed = engine_->ContainerList(ctx, sessionLabel, deadline);
  if (!listed) return Fail(listed.error());
  std::vector<AgentContainer> out;
  out.reserve(listed->size());
  for (auto& c : *listed) {
    // Label holds the session ID here, because the listing filtered on sessionLabel.
    out.push_back(AgentContainer{.ID = std::move(c.Id),
                                 .Name = std::move(c.Name),
                                 .State = std::move(c.State),
                                 .SessionID = std::move(c.Label)});
  }
  return out;
}

Status EngineBackend::Ping(std::chrono::milliseconds deadline) {
  // Nothing cancels this Context, so the deadline is what ends an unanswered ping.
  Context never;
  return engine_->Ping(never, deadline);
}

}  // namespace velk
