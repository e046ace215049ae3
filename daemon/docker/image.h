// The worker image: checking that "velk-worker:latest" exists and building it from the worker
// Dockerfile and its build context when it does not. An image that exists is never rebuilt.
// The worker Dockerfile (worker/worker.Dockerfile) puts velk-agent's layer, the context's
// layer/ folder, at /opt/velk on the image its build argument VELK_BASE names, by default its
// own busybox stage; built here without build arguments, so with that default.
//
// Every function here blocks (Engine requests, a walk of the context): call them from a spawn
// job's thread or the blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "docker/engine.h"

namespace velk {

// The image agent and seed containers run; the build's tag and the image check's filter.
inline constexpr std::string_view workerImage = "velk-worker:latest";
// How much build output is read before it is examined; an error reported later is not seen.
inline constexpr size_t buildContextReadLimit = 64 << 20;  // bytes

// Where the worker image is built from.
struct WorkerImage {
  std::string dockerfile;    // the worker Dockerfile
  std::string buildContext;  // the directory sent as build context; holds the Dockerfile
};

// Whether the Engine lists the worker image. Fails with the Engine request's error.
Result<bool> imageExists(Engine& cli, const Context& ctx);

// Makes sure the worker image exists, building it when it is missing. Errors:
//   the image check's error, unwrapped;
//   "worker Dockerfile missing at <path>: <stat error>";
//   the path error when the Dockerfile cannot be expressed relative to the context;
//   "build context <dir>: <error>" when an entry of the context cannot be archived;
//   "docker build: <error>" when the build request fails;
//   "docker build failed: <message>" with the first error the build output reports.
Status ensureImage(Engine& cli, const Context& ctx, const WorkerImage& image);

// The first error message in build output (one JSON object per line), or "" when there is none:
// "errorDetail"."message" when non-empty, else "error". Lines that do not decode are skipped.
std::string extractBuildError(std::string_view body);

// Appends an uncompressed tar (ustar; pax records only where a value does not fit) of the tree
// under dir to out: depth-first, the entries of each directory in byte order of their names,
// links not followed and archived with their targets, no entry for dir itself. Fails with the
// first entry that cannot be read or archived (a socket, for one); out is then incomplete.
Status tarDir(std::string& out, const std::string& dir);

namespace detail {

// target expressed relative to base, both taken lexically ("a/b", "../c", "."). Fails when one
// is absolute and the other is not, or when base climbs out of what they share.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// "op path: reason" for a failed system call, the reason as strerror gives it, lower-cased.
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace detail

}  // namespace velk
