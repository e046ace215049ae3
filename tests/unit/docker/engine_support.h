// Test support for the Engine client and its users: child processes, the scripted fake Engine
// (tests/fakes/fake_engine.py) and the private dockerd shared by one test binary
// (tests/fixtures/dockerd.py).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/engine.h"
#include "docker/image.h"
#include "unit/support/support.h"

namespace velk::testing {

using namespace std::chrono_literals;

// A file of the source tree, from its path relative to the top ("/tests/fakes/...").
std::string SourcePath(const std::string& rel);

// A child process; killed and reaped when dropped unless it was waited for.
class Child {
 public:
  // argv[0] is a path. A quiet child writes its output to /dev/null.
  explicit Child(const std::vector<std::string>& argv, bool quiet = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int Wait();     // the exit status, or 128 + signal
  bool Exited();  // without blocking
  void Kill(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A plain HTTP exchange over a Unix socket, for control routes and inspection.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
HttpAnswer HttpUnix(const std::string& socketPath, const std::string& method,
                    const std::string& path, const std::string& body = "");

// An Engine client for a DOCKER_HOST, failing the test when it cannot be built.
std::shared_ptr<Engine> ClientFor(const std::string& host, const std::string& apiVersion = "");

// The fake Engine, one per test.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& script = "{}");
  ~FakeEngine();
  std::string Host() const { return "unix://" + socket_; }
  const std::string& Socket() const { return socket_; }
  std::shared_ptr<Engine> Client(const std::string& apiVersion = "") const {
    return ClientFor(Host(), apiVersion);
  }
  void SetScript(const std::string& script);
  void Release();  // answers the hanging requests

  struct Record {
    std::string method;
    std::string path;  // with the query
    std::string contentType;
    std::string body;
  };
  std::vector<Record> Requests();
  // "METHOD path" of every request, in order.
  std::vector<std::string> Lines();

 private:
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Child> child_;
};

// The private dockerd of this test binary: the one a ctest fixture started (named by
// VELK_TEST_DOCKERD_DIR), or one started on first use and stopped when the binary ends.
struct Dockerd {
  std::string host;         // DOCKER_HOST for it
  std::string socket;       // its socket path
  std::string unavailable;  // why there is none; empty when there is one
};
const Dockerd& SharedDockerd();
bool InCI();

// Skips the test (fails it under CI=true) when no private dockerd can run here.
#define VELK_NEED_DOCKERD(d)                                                        \
  const ::velk::testing::Dockerd& d = ::velk::testing::SharedDockerd();             \
  if (!d.unavailable.empty()) {                                                     \
    if (::velk::testing::InCI()) FAIL() << "no private dockerd: " << d.unavailable; \
    GTEST_SKIP() << "no private dockerd: " << d.unavailable;                        \
  }

// Lays out a worker build context under dir: FROM scratch with busybox's applets as symbolic
// links in /bin, a payload tree with a file in a subdirectory and a link to it, and a command
// that idles until SIGTERM. The Dockerfile is dir/docker/worker.Dockerfile.
WorkerImage MakeWorkerContext(const std::string& dir);
// Where MakeWorkerContext takes busybox from; empty when it is not installed.
std::string BusyboxPath();

// Runs a throw-away container of the worker image with cmd and gives its exit status.
int RunInWorker(Engine& cli, const std::vector<std::string>& cmd,
                const std::vector<std::string>& binds = {});

}  // namespace velk::testing
