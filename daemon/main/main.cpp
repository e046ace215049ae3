// velkd: reads its options and environment, builds every object of the daemon, serves HTTP until
// the first SIGINT or SIGTERM, then shuts down.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/api.h"
#include "checkout/checkout.h"
#include "common/blocking.h"
#include "common/env.h"
#include "common/fs.h"
#include "common/guard.h"
#include "common/http.h"
#include "common/log.h"
#include "common/path.h"
#include "common/settings.h"
#include "docker/container.h"
#include "docker/docker.h"
#include "docker/engine.h"
#include "docker/engine_backend.h"
#include "docker/image.h"
#include "git/git.h"
#include "gitlab/gitlab.h"
#include "hub/hub.h"
#include "main/healthcheck.h"
#include "review/review.h"
#include "store/store.h"

namespace velk {
namespace {

constexpr std::chrono::milliseconds shutdownGrace{10'000};
constexpr std::chrono::milliseconds readHeaderTimeout{10'000};
constexpr std::chrono::milliseconds leftoversScanTimeout{5'000};

struct Option {
  const char* name;
  const char* help;
  std::string value;
  std::string def;
  bool flag = false;  // takes no value: "true" once given
};

void Usage(const std::vector<Option>& options) {
  std::string out = "Usage of velkd:\n";
  for (const auto& o : options) {
    if (o.flag) {
      out += fmt::format("  -{}\n    \t{}\n", o.name, o.help);
    } else {
      out += fmt::format("  -{} string\n    \t{} (default \"{}\")\n", o.name, o.help, o.def);
    }
  }
  std::fputs(out.c_str(), stderr);
}

[[noreturn]] void BadCommandLine(const std::vector<Option>& options, const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  Usage(options);
  std::exit(2);
}

// Options take one value, as "-name value" or "-name=value", with one dash or two. Parsing
// stops at the first argument that is not an option, or after "--".
void ParseCommandLine(int argc, char** argv, std::vector<Option>& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) return;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      BadCommandLine(options, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(options);
      std::exit(0);
    }
    auto it = std::find_if(options.begin(), options.end(),
                           [&](const Option& o) { return name == o.name; });
    if (it == options.end()) {
      BadCommandLine(options, fmt::format("flag provided but not defined: -{}", name));
    }
    if (it->flag) {
      if (value && *value != "true" && *value != "false") {
        BadCommandLine(options, fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      }
      it->value = value.value_or("true");
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) {
        BadCommandLine(options, fmt::format("flag needs an argument: -{}", name));
      }
      value = argv[++i];
    }
    it->value = std::move(*value);
  }
}

// Every connection, WebSocket, checkout file and child pipe is a descriptor; the usual soft
// limit of 1,024 is a handful of idle clients away. The hard limit is as far as the process may
// go without privileges.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    Log("raise descriptor limit to {}: {}", lim.rlim_max, std::strerror(errno));
  }
}

// The HTTP server's limits, from the settings. At most half the descriptors go to connections
// that are not WebSockets, so that agents, browsers, the database and child processes keep the
// rest.
http::ServerOptions ServerSettings(const Settings& s) {
  http::ServerOptions o{.readHeaderTimeout = readHeaderTimeout};
  o.idleTimeout = s.httpIdleTimeout;
  o.readTimeout = s.httpReadTimeout;
  o.writeTimeout = s.httpWriteTimeout;
  o.maxHeaderBytes = static_cast<size_t>(s.httpMaxHeaderBytes);
  o.maxConnections = static_cast<size_t>(s.httpMaxConnections);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    o.maxConnections = std::min<size_t>(o.maxConnections, std::max<rlim_t>(lim.rlim_cur / 2, 1));
  }
  return o;
}

// The Engine client, the worker image, the agent containers and the checkouts that spawns use,
// from the settings; fatal when the Engine client cannot be set up.
std::shared_ptr<Spawner> BuildSpawner(const Settings& s, std::shared_ptr<Store> store,
                                      std::shared_ptr<Checkouts> checkouts, Jobs::Change onChange) {
  auto engine = Engine::New(EngineConfig{.host = s.dockerHost,
                                         .certPath = s.dockerCertPath,
                                         .tlsVerify = s.dockerTLSVerify,
                                         .apiVersion = s.dockerAPIVersion,
                                         .callTimeout = s.engineTimeout,
                                         .buildTimeout = s.buildTimeout});
  // The spawner's step and start-up's both name themselves: "docker client: docker client: ...".
  if (!engine) Fatal("docker client: {}", Error::Prefix("docker client", engine.error()));
  auto backend = std::make_shared<EngineBackend>(
      std::move(*engine),
      WorkerImage{.dockerfile = s.workerDockerfile, .buildContext = s.workerContext},
      ContainerConfig{.containerURL = s.containerURL,
                      .network = s.containerNetwork,
                      .modelsPath = s.workerModels,
                      .modelKey = s.modelKey,
                      .limits = {.memory = s.containerMemory.value_or(0),
                                 .nanoCPUs = s.containerNanoCPUs.value_or(0),
                                 .pids = s.containerPids.value_or(0)}});
  return NewSpawner(std::move(store), std::move(backend), std::move(checkouts),
                    static_cast<unsigned>(s.spawnWorkers), std::move(onChange));
}

int Run(int argc, char** argv) {
  auto settings = ReadSettings();
  if (!settings) Fatal("{}", settings.error());
  const Settings& cfg = *settings;
  // What child processes and TLS take from the environment, read now with the rest.
  (void)InheritedEnvironment();
  std::vector<Option> options = {
      {"addr", "listen address", "", cfg.addr},
      {"db", "sqlite database path", "", cfg.db},
      {"webdist", "serve web UI from this directory instead of the embedded build", "/app/web-dist",
       "/app/web-dist"},
      {"healthcheck", "ask the health endpoint of the daemon listening on -addr and exit 0 or 1",
       "", "", true},
  };
  options[0].value = options[0].def;
  options[1].value = options[1].def;
  ParseCommandLine(argc, argv, options);
  const std::string addr = options[0].value;
  const std::string dbPath = options[1].value;
  std::string webdist = options[2].value;

  struct stat st {};
  if (webdist.empty() || ::stat(webdist.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) webdist.clear();

  RaiseDescriptorLimit();

  if (options[3].value == "true") {
    SetDaemonToken(cfg.token);
    return Healthcheck(addr.empty() ? ":http" : addr);
  }
  if (cfg.token.empty()) Fatal("VELK_TOKEN must be set");
  SetDaemonToken(cfg.token);
  // Offline sessions idle for longer are forgotten; unset keeps every session for ever.
  const auto retention = cfg.sessionRetention;
  const auto retentionEvery = cfg.sessionRetentionCheck;
  if (retention) {
    Log("hub: forgetting offline sessions idle for more than {}, checked every {} ms",
        DurationText(*retention), retentionEvery.count());
  }

  if (std::string dir = DirOf(dbPath); dir != ".") {
    if (auto made = MkdirAll(dir); !made) Fatal("create db dir: {}", made.error());
  }

  // Signals are taken by sigwait on this thread alone; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto store = OpenStore(dbPath);
  if (!store) Fatal("open store: {}", store.error());

  auto hub = NewHub(*store);
  hub->SetAgentReadBudget(static_cast<size_t>(cfg.agentReadBudget));
  auto gl = NewGitLab(
      *store, cfg.gitlabBaseURL,
      GitLabProxies{
          .HTTPSProxy = cfg.httpsProxy, .HTTPProxy = cfg.httpProxy, .NoProxy = cfg.noProxy});
  // The hub and the spawner do not know each other: every change of the jobs goes to the
  // browsers through this.
  auto spawnStatus = [hub](std::vector<SpawnJob> jobs, uint64_t gen) {
    hub->BroadcastSpawnStatus(jobs, gen);
  };
  // The checkouts and the sessions' copies, which spawns make and the git route serves.
  auto checkouts =
      std::make_shared<Checkouts>(CheckoutConfig{.baseURL = gl->baseURL(),
                                                 .reposDir = cfg.repoDir,
                                                 .readToken = [gl] { return gl->StoredToken(); },
                                                 .gitTimeout = cfg.gitTimeout});
  auto spawn = BuildSpawner(cfg, *store, checkouts, std::move(spawnStatus));
  // A merge request's change reaches its agent and the browsers through the hub, on the
  // blocking pool's executor: it is announced from a pool thread, which must not wait for it.
  auto reviews = std::make_shared<MergeRequests>(
      MergeRequestConfig{.store = *store,
                         .checkouts = checkouts,
                         .gitlab = gl,
                         .publicURL = cfg.publicURL,
                         .onChange = [hub](const MergeRequestRow& mr) {
                           boost::asio::co_spawn(BlockingPool(), hub->NotifyMergeRequest(mr),
                                                 LogException{"review: notify"});
                         }});
  auto git = std::make_shared<GitRoute>(GitRouteConfig{
      .findCopy = [checkouts](const std::string& id) { return checkouts->SessionCopyOf(id); },
      .maxPushBytes = static_cast<uint64_t>(cfg.gitMaxPush),
      .timeout = cfg.gitTimeout,
      .onPush = [reviews](const SessionCopy& copy) { reviews->Pushed(copy); }});
  auto api = NewApi(*store, hub, spawn, gl, git, reviews);
  http::Handler handler = api->Routes(webdist);

  // One io_context per I/O thread, the connections dealt out among them in turn. Threads that
  // share one context wake each other through its one queue for every handler: with fifteen,
  // 10,000 browsers of one session waited 200-217 ms at p99, and 49-51 ms with a context each.
  unsigned threads = std::max(2u, UsableCPUs());
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<boost::asio::io_context*> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (unsigned i = 0; i < threads; ++i) {
    ios.push_back(std::make_unique<boost::asio::io_context>(1));
    contexts.push_back(ios.back().get());
    work.push_back(boost::asio::make_work_guard(*ios.back()));
  }
  http::Server httpServer(contexts, handler, ServerSettings(cfg));

  Log("velk daemon listening on {} (db {})", addr, dbPath);
  // An empty address means the HTTP port on every interface.
  if (auto listening = httpServer.Listen(addr.empty() ? ":http" : addr); !listening) {
    Fatal("listen: {}", listening.error());
  }
  // What the Engine and the records disagree on, for the operator; nothing is removed. Before
  // serving, so the lines come in order, and bounded: an Engine that hangs holds start-up for
  // leftoversScanTimeout at most.
  LogLeftovers(spawn->FindLeftovers(Context::Background(), leftoversScanTimeout));
  httpServer.Serve();
  if (retention) {
    boost::asio::co_spawn(*contexts.front(), hub->RunRetention(*retention, retentionEvery),
                          LogException{"hub: retention"});
  }
  if (auto idle = cfg.idleStop; idle && idle->count() > 0) {
    Log("idle stop: containers of sessions quiet for {} ms are stopped", idle->count());
    boost::asio::co_spawn(*contexts.front(), spawn->RunIdleStop(*idle),
                          LogException{"spawn: idle stop"});
  }
  std::vector<std::thread> pool;
  for (auto* io : contexts)
    pool.emplace_back([io] { RunGuardedLoop(*io, "io"); });

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  Log("shutting down");
  if (auto done = httpServer.Shutdown(shutdownGrace); !done) Log("shutdown: {}", done.error());
  (void)(*store)->Close();
  // WebSocket connections and spawn jobs end with the process; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace velk

int main(int argc, char** argv) {
  return velk::Run(argc, argv);
}
