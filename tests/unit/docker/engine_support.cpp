/*
 * Starts the helper processes the Docker client tests talk to and gives the tests small ways to
 * drive them. Child runs a program through posix_spawn; FakeEngine builds on it, waits until its
 * socket accepts a connection, then sends control requests over that same socket with HttpUnix to
 * change the script, release hanging requests and read back what was recorded. SharedDockerd finds
 * or starts one dockerd per process and caches the answer, while OwnDockerd keeps the directory
 * that the global teardown needs to stop it. The last helpers lay out a build context and run a
 * container.
 */
#include "engine_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <curl/curl.h>
#include <boost/json.hpp>

#include "common/json.h"

extern char** environ;

namespace velk::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

const char* python() {
  return "/usr/bin/python3";
}

// A socket file appears at bind, before the server listens, so a successful connect is the sign of
// readiness, not the file.
bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but size *
// n would make it abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string SourcePath(const std::string& rel) {
  return std::string(VELK_TEST_SOURCE_DIR) + rel;
}

Child::Child(const std::vector<std::string>& argv, bool quiet) {
  // The pointers borrow from argv, which outlives the spawn, and posix_spawn needs the list to end
  // in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    // File actions run in the order they were added: descriptor 1 must already point at /dev/null
    // when 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. Throwing here also means the
  // destructor never runs, so nothing tries to kill a child that was not started.
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  if (!reaped_) {
    Kill(SIGKILL);
    Wait();
  }
}

// The status is kept, so a repeated call gives the same answer without waiting again. Exit code 3
// gives 3; death by SIGKILL (9) gives 137.
int Child::Wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool Child::Exited() {
  if (reaped_) return true;
  // WNOHANG gives 0 while the child runs. Once it has ended this call reaps it, and status_ is
  // kept for a later Wait.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void Child::Kill(int sig) {
  // After reaping, the kernel may give the pid to another process, so no signal is sent.
  if (!reaped_) ::kill(pid_, sig);
}

// The name "docker" in the URL just fills the Host header, as the connection goes to socketPath. A
// failed transfer leaves status at 0, which no HTTP answer carries.
HttpAnswer HttpUnix(const std::string& socketPath, const std::string& method,
                    const std::string& path, const std::string& body) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  std::string url = "http://docker" + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  // Tests also call this from a second thread, where libcurl must not use signals for its
  // timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    // The size has to be set before COPYPOSTFIELDS, which copies that many bytes at once; without
    // it libcurl would stop at the first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

std::shared_ptr<Engine> ClientFor(const std::string& host, const std::string& apiVersion) {
  EngineConfig cfg;
  cfg.host = host;
  cfg.apiVersion = apiVersion;
  auto e = Engine::New(cfg);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

FakeEngine::FakeEngine(const std::string& script) : socket_(dir_ / "engine.sock") {
  WriteFile(dir_ / "script.json", script);
  child_ = std::make_unique<Child>(
      std::vector<std::string>{python(), SourcePath("/tests/fakes/fake_engine.py"), "--socket",
                               socket_, "--script", dir_ / "script.json"});
  // The wait also ends when the child dies, so a bad start is noticed early; Exited is then asked
  // again to tell the two outcomes apart.
  bool up = WaitFor([&] { return child_->Exited() || canConnect(socket_); });
  if (!up || child_->Exited()) throw std::runtime_error("fake engine did not start");
}

FakeEngine::~FakeEngine() {
  // Waiting here ends the process before dir_, which holds its socket and script, is destroyed.
  child_->Kill(SIGTERM);
  child_->Wait();
}

void FakeEngine::SetScript(const std::string& script) {
  auto a = HttpUnix(socket_, "POST", "/__fake/script", script);
  EXPECT_EQ(a.status, 200) << a.body;
}

void FakeEngine::Release() {
  HttpUnix(socket_, "POST", "/__fake/release");
}

std::vector<FakeEngine::Record> FakeEngine::Requests() {
  auto a = HttpUnix(socket_, "GET", "/__fake/requests");
  std::vector<Record> out;
  auto v = json::Parse(a.body);
  if (!v || !v->is_array()) {
    ADD_FAILURE() << "fake engine records: " << a.body;
    return out;
  }
  for (const auto& r : v->as_array()) {
    const auto& o = r.as_object();
    Record rec{json::StringOr(o, "method"),
               json::StringOr(o, "path"),
               json::StringOr(o, "contentType"),
               {}};
    const auto& b = o.at("body");
    // A body recorded as a JSON value is encoded back to text, so tests can compare every body as
    // a string.
    rec.body = b.is_string() ? std::string(b.as_string()) : json::Encode(b);
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<std::string> FakeEngine::Lines() {
  std::vector<std::string> out;
  for (const auto& r : Requests())
    out.push_back(r.method + " " + r.path);
  return out;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

namespace {

// Stops the dockerd this binary started itself when the binary ends.
class OwnDockerd : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(mu);
    // No directory means this process started no dockerd, so there is nothing to stop. The stop
    // command is given the directory, which is why it is removed afterwards.
    if (!dir) return;
    Child stop({python(), SourcePath("/tests/fixtures/dockerd.py"), "stop", "--dir", dir->path()});
    stop.Wait();
    dir.reset();
  }
  std::mutex mu;
  std::unique_ptr<TempDir> dir;  // guarded by mu
};

// googletest takes ownership of the environment and deletes it. Registration has to come before
// RUN_ALL_TESTS, which static initialization ensures.
OwnDockerd* ownDockerd =
    static_cast<OwnDockerd*>(::testing::AddGlobalTestEnvironment(new OwnDockerd));

Dockerd readFixtureDir(const std::string& dir) {
  Dockerd d;
  if (fs::exists(dir + "/host")) {
    d.host = ReadFile(dir + "/host");
    d.socket = d.host.substr(std::string("unix://").size());
  } else if (fs::exists(dir + "/unavailable")) {
    d.unavailable = ReadFile(dir + "/unavailable");
  } else {
    d.unavailable = "the dockerd fixture in " + dir + " did not start";
  }
  return d;
}

}  // namespace

const Dockerd& SharedDockerd() {
  // The static runs the lambda once, even with several threads calling, so a failed start is
  // remembered and not tried again.
  static const Dockerd d = [] {
    if (BusyboxPath().empty()) return Dockerd{.unavailable = "busybox-static is not installed"};
    if (const char* dir = std::getenv("VELK_TEST_DOCKERD_DIR"); dir && *dir) {
      return readFixtureDir(dir);
    }
    std::lock_guard lock(ownDockerd->mu);
    ownDockerd->dir = std::make_unique<TempDir>();
    Child start({python(), SourcePath("/tests/fixtures/dockerd.py"), "start", "--dir",
                 ownDockerd->dir->path()});
    int rc = start.Wait();
    Dockerd got = readFixtureDir(ownDockerd->dir->path());
    // A reason given by the fixture itself is kept; a nonzero exit without one still marks the
    // dockerd unavailable.
    if (rc != 0 && got.unavailable.empty()) got.unavailable = "dockerd fixture failed";
    return got;
  }();
  return d;
}

std::string BusyboxPath() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

WorkerImage MakeWorkerContext(const std::string& dir) {
  // The sleep runs in the background because a shell delays its trap until a foreground command
  // ends; wait is interrupted at once by SIGTERM.
  WriteFile(dir + "/docker/worker.Dockerfile",
            "FROM scratch\n"
            "COPY bin/ /bin/\n"
            "COPY payload/ /payload/\n"
            "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; sleep 600 & wait\"]\n");
  fs::create_directories(dir + "/bin");
  fs::copy_file(BusyboxPath(), dir + "/bin/busybox", fs::copy_options::overwrite_existing);
  // busybox chooses its applet from the name it is called by. The link targets are relative, so
  // they also resolve inside the image, and ec lets a link that already exists pass.
  for (const char* applet : {"sh", "cp", "cat", "sleep", "test", "readlink", "ls", "stat"}) {
    std::error_code ec;
    fs::create_symlink("busybox", dir + "/bin/" + applet, ec);
  }
  WriteFile(dir + "/payload/sub/file.txt", "payload file\n");
  std::error_code ec;
  fs::create_symlink("sub/file.txt", dir + "/payload/link", ec);
  return WorkerImage{.dockerfile = dir + "/docker/worker.Dockerfile", .buildContext = dir};
}

int RunInWorker(Engine& cli, const std::vector<std::string>& cmd,
                const std::vector<std::string>& binds) {
  Context ctx;
  ContainerSpec spec{
      .Image = std::string(workerImage), .Cmd = cmd, .Binds = binds, .NetworkMode = "host"};
  auto id = cli.ContainerCreate(ctx, "", spec);
  if (!id) {
    ADD_FAILURE() << "create: " << id.error().message();
    return -1;
  }
  // -1 stands for a failed Engine call. The container is removed below whether or not start and
  // wait succeeded.
  int status = -1;
  if (auto s = cli.ContainerStart(ctx, *id); !s) {
    ADD_FAILURE() << "start: " << s.error().message();
  } else if (auto w = cli.ContainerWait(ctx, *id); !w) {
    ADD_FAILURE() << "wait: " << w.error().message();
  } else {
    status = static_cast<int>(w->StatusCode);
  }
  (void)cli.ContainerRemove(ctx, *id);
  return status;
}

}  // namespace velk::testing
