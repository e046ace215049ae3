// The Docker Engine client of the spawner: the few Engine API operations that spawn jobs and
// session removal use, over a Unix socket or TCP (optionally TLS).
//
// Threading: every call blocks until the Engine has answered, so calls belong on a spawn job's
// thread or the blocking pool, never on an I/O thread. One Engine may be used from any number of
// threads at once: each call runs on its own curl handle, and the negotiated API version is the
// only shared state (guarded by mu_).
//
// Errors: a request the Engine answers with a status outside 200-399 fails with
// "Error response from daemon: " and the Engine's message; an Engine that cannot be reached
// fails with "Cannot connect to the Docker daemon at <host>. Is the docker daemon running?"; a
// call whose Context was cancelled fails with "context canceled", one that ran past its own
// deadline with "context deadline exceeded", one that ran past the configured time limit with
// "no answer from the Docker daemon within <n>s (<setting>)". Callers wrap these texts into
// their own messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/settings.h"

namespace velk {

// How to reach the Engine: the Docker client's own variables (common/settings.h).
struct EngineConfig {
  std::string host = "unix:///var/run/docker.sock";  // DOCKER_HOST
  std::string certPath;    // DOCKER_CERT_PATH: TLS with ca.pem, cert.pem, key.pem when set
  bool tlsVerify = false;  // DOCKER_TLS_VERIFY non-empty: check the Engine's certificate
  std::string apiVersion;  // DOCKER_API_VERSION: fixes the version, no negotiation
  // The whole exchange of one call (a build's or a wait's: buildTimeout). ContainerStop has its
  // own deadline. An Engine that accepts a request and never answers must not hold a spawn job
  // (and its repository) for ever; image builds, and waits for a container that does work (the
  // seed's copy), take longer.
  std::chrono::milliseconds callTimeout = defaultEngineCallTimeout;    // VELK_ENGINE_TIMEOUT
  std::chrono::milliseconds buildTimeout = defaultEngineBuildTimeout;  // VELK_BUILD_TIMEOUT
};

// Engine answers to a 404 carry this kind (Error::Has), so callers can tell "no such object"
// from other failures.
extern const ErrorKind engineNotFound;

// The highest API version the client speaks; a newer Engine is addressed at this version.
inline constexpr std::string_view maxAPIVersion = "1.51";
// The deadline of a stop request. The Engine waits the container's own grace period before it
// kills it, so a container that ignores SIGTERM may outlast this.
inline constexpr std::chrono::seconds stopTimeout{10};
// The largest ordinary JSON answer read from the Engine; a larger one fails the call.
inline constexpr size_t maxEngineResponseSize = 16 << 20;  // bytes

// What a container is created with; empty members are not sent.
struct ContainerSpec {
  std::string Image;
  std::vector<std::string> Env;
  std::vector<std::pair<std::string, std::string>> Labels;
  std::vector<std::string> Cmd;
  std::vector<std::string> Binds;  // HostConfig.Binds
  std::string NetworkMode;         // HostConfig.NetworkMode
  int64_t Memory = 0;              // HostConfig.Memory, bytes
  int64_t NanoCpus = 0;            // HostConfig.NanoCpus, 1e-9 CPUs
  int64_t PidsLimit = 0;           // HostConfig.PidsLimit, processes
};

// The answer of a wait: the container's exit status, and the Engine's message when the wait
// itself went wrong inside the Engine.
struct WaitResult {
  int64_t StatusCode = 0;
  std::string Error;
};

// One container of a listing.
struct ContainerSummary {
  std::string Id;
  std::string Name;   // the first name, without its leading "/"
  std::string State;  // "running", "exited", "created", ...
  std::string Label;  // the value of the label the listing filtered on
};

class Engine {
 public:
  // Checks the configuration and loads the TLS files; sends nothing. Fails on a malformed host
  // or an unreadable TLS file.
  static Result<std::shared_ptr<Engine>> New(EngineConfig config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // GET /images/json filtered by reference: the number of images listed.
  Result<size_t> ImageCount(const Context& ctx, std::string_view reference);
  // POST /build with an uncompressed tar as the build context. Gives the build's output, at
  // most readLimit bytes of it; once the Engine has accepted the build, a failure while reading
  // the output only ends the output.
  Result<std::string> ImageBuild(const Context& ctx, std::string_view tarBody, std::string_view tag,
                                 std::string_view dockerfile, size_t readLimit);
  // GET /volumes/{name}: success when the volume exists.
  Status VolumeInspect(const Context& ctx, std::string_view name);
  // POST /volumes/create with the name only; the Engine succeeds when it exists already.
  Status VolumeCreate(const Context& ctx, std::string_view name);
  // DELETE /volumes/{name}.
  Status VolumeRemove(const Context& ctx, std::string_view name);
  // POST /containers/create?name=: the new container's Id.
  Result<std::string> ContainerCreate(const Context& ctx, std::string_view name,
                                      const ContainerSpec& spec);
  // POST /containers/{id}/start.
  Status ContainerStart(const Context& ctx, std::string_view id);
  // POST /containers/{id}/wait?condition=not-running: answers once the container has stopped.
  Result<WaitResult> ContainerWait(const Context& ctx, std::string_view id);
  // POST /containers/{id}/stop with no grace period or signal of its own, ended after deadline.
  Status ContainerStop(const Context& ctx, std::string_view id,
                       std::chrono::milliseconds deadline = stopTimeout);
  // DELETE /containers/{id}?force=1.
  Status ContainerRemove(const Context& ctx, std::string_view id);
  // GET /containers/json?all=1 filtered by a label key: every container, running or not, that
  // carries the label.
  // deadline: ended after that long (none: no deadline of its own).
  Result<std::vector<ContainerSummary>> ContainerList(
      const Context& ctx, std::string_view label,
      std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // GET /_ping, ended after deadline.
  Status Ping(const Context& ctx, std::chrono::milliseconds deadline);

  // The API version requests use: fixed, negotiated, or empty before the first request.
  std::string APIVersion() const;

 private:
  struct Transport;
  struct Request;
  struct Response;
  struct Transfer;
  Engine(std::unique_ptr<Transport> t, const EngineConfig& config, std::string fixedVersion);

  // One request; failures other than a 404 answer are counted (metrics().engineErrors).
  Result<Response> Do(const Context& ctx, const Request& req);
  // Do for a request whose answer carries nothing the caller reads.
  Status Send(const Context& ctx, const Request& req);
  // Do without the count: the version prefix, the time limit, the handle's set-up
  // (Transport::SetUp), the transfer, and the error mapping (answer).
  Result<Response> doRequest(const Context& ctx, const Request& req);
  // What is left of the request's own deadline ("context deadline exceeded" when nothing is),
  // else the configured limit (zero: none).
  Result<std::chrono::milliseconds> timeLimit(const Request& req) const;
  // The answer of a finished transfer, or the error that its end or its status means.
  Result<Response> answer(const Context& ctx, const Request& req, Transfer& t) const;
  // The version prefix for a request; pings the Engine first when negotiation is still due,
  // within the request's deadline.
  Result<std::string> VersionPrefix(const Context& ctx, const Request& req);

  std::unique_ptr<Transport> transport_;
  const std::chrono::milliseconds callTimeout_, buildTimeout_;
  const bool fixedVersion_;
  mutable std::mutex mu_;
  std::string version_;  // guarded by mu_; empty until fixed or negotiated
};

namespace detail {

// Where DOCKER_HOST points: a Unix socket path, or a TCP host:port with an optional base path.
struct EngineHost {
  bool isUnix = false;
  std::string socketPath;  // unix
  std::string host;        // tcp: name or address ("[v6]" for IPv6)
  std::string port;        // tcp: empty when not given
  std::string basePath;    // tcp: path prefix without a trailing "/"
};
Result<EngineHost> ParseEngineHost(std::string_view host);

// -1, 0 or 1 as version a is lower than, equal to or higher than b, comparing the dot-separated
// parts as numbers ("1.9" < "1.10").
int CompareVersions(std::string_view a, std::string_view b);
// The version to use against an Engine that reported apiVersion in its ping.
std::string NegotiatedVersion(std::string_view apiVersion);

// Percent-encodes everything but unreserved characters, for path segments and query values.
std::string EscapeComponent(std::string_view s);

// The error text for an Engine answer with this status and body.
std::string EngineErrorMessage(long status, std::string_view body);

}  // namespace detail

}  // namespace velk
