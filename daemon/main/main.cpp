// velkd: reads its options and environment, builds every object of the daemon, serves HTTP until
// the first SIGINT or SIGTERM, then shuts down.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/api.h"
#include "common/env.h"
#include "common/fs.h"
#include "common/guard.h"
#include "common/http.h"
#include "common/log.h"
#include "common/path.h"
#include "docker/container.h"
#include "docker/docker.h"
#include "gitlab/gitlab.h"
#include "hub/hub.h"
#include "main/healthcheck.h"
#include "store/store.h"

namespace velk {
namespace {

constexpr std::chrono::milliseconds shutdownGrace{10'000};
constexpr std::chrono::milliseconds readHeaderTimeout{10'000};
constexpr std::chrono::milliseconds leftoversScanTimeout{5'000};
constexpr const char* defaultGitLabBaseURL = "https://gitlab.com";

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

// A whole-number setting from the environment, def when unset; a value that
// is not a positive integer is a start-up failure.
uint64_t PositiveSetting(const char* key, uint64_t def) {
  std::string v = envOr(key, "");
  if (v.empty()) return def;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
    Fatal("{}: not a positive whole number: {}", key, v);
  }
  return n;
}

std::chrono::milliseconds SecondsSetting(const char* key, std::chrono::milliseconds def) {
  using std::chrono::seconds;
  uint64_t n = PositiveSetting(key, std::chrono::duration_cast<seconds>(def).count());
  return std::chrono::milliseconds(std::min<uint64_t>(n, 1'000'000'000) * 1000);
}

// The HTTP server's limits: the defaults of http::ServerOptions, each open to a setting. At most
// half the descriptors go to connections that are not WebSockets, so that agents, browsers, the
// database and child processes keep the rest.
http::ServerOptions ServerSettings() {
  http::ServerOptions o{.readHeaderTimeout = readHeaderTimeout};
  o.idleTimeout = SecondsSetting("VELK_HTTP_IDLE_TIMEOUT", o.idleTimeout);
  o.readTimeout = SecondsSetting("VELK_HTTP_READ_TIMEOUT", o.readTimeout);
  o.writeTimeout = SecondsSetting("VELK_HTTP_WRITE_TIMEOUT", o.writeTimeout);
  o.maxHeaderBytes = PositiveSetting("VELK_HTTP_MAX_HEADER_BYTES", o.maxHeaderBytes);
  o.maxHeaderBytes = std::clamp<size_t>(o.maxHeaderBytes, 4096, 1 << 20);
  o.maxConnections = PositiveSetting("VELK_HTTP_MAX_CONNECTIONS", o.maxConnections);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    o.maxConnections = std::min<size_t>(o.maxConnections, std::max<rlim_t>(lim.rlim_cur / 2, 1));
  }
  return o;
}

int Run(int argc, char** argv) {
  std::vector<Option> options = {
      {"addr", "listen address", "", envOr("VELK_ADDR", ":8686")},
      {"db", "sqlite database path", "", envOr("VELK_DB", "/data/velk.db")},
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

  const char* token = std::getenv("VELK_TOKEN");
  if (options[3].value == "true") {
    SetDaemonToken(token ? token : "");
    return Healthcheck(addr.empty() ? ":http" : addr);
  }
  if (!token || !*token) Fatal("VELK_TOKEN must be set");
  SetDaemonToken(token);
  std::optional<std::chrono::milliseconds> idleStop;
  if (std::string idle = envOr("VELK_IDLE_STOP", ""); !idle.empty()) {
    idleStop = ParseDuration(idle);
    if (!idleStop) {
      Fatal("VELK_IDLE_STOP: invalid duration \"{}\" (write it as 30m, 1h or 90s)", idle);
    }
  }

  // Offline sessions idle for longer are forgotten; unset keeps every session for ever.
  std::optional<std::chrono::milliseconds> retention;
  std::chrono::milliseconds retentionEvery = retentionCheckInterval;
  if (std::string keep = envOr("VELK_SESSION_RETENTION", ""); !keep.empty()) {
    retention = ParseDuration(keep);
    if (!retention || retention->count() == 0) {
      Fatal("VELK_SESSION_RETENTION: invalid duration {}", keep);
    }
    if (std::string every = envOr("VELK_SESSION_RETENTION_CHECK", ""); !every.empty()) {
      auto d = ParseDuration(every);
      if (!d || d->count() == 0) Fatal("VELK_SESSION_RETENTION_CHECK: invalid duration {}", every);
      retentionEvery = *d;
    }
    Log("hub: forgetting offline sessions idle for more than {}, checked every {} ms", keep,
        retentionEvery.count());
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
  auto gl = NewGitLab(*store, envOr("GITLAB_BASE_URL", defaultGitLabBaseURL));
  // The hub and the spawner do not know each other: every change of the jobs goes to the
  // browsers through this.
  auto spawnStatus = [hub](std::vector<SpawnJob> jobs, uint64_t gen) {
    hub->BroadcastSpawnStatus(jobs, gen);
  };
  auto storedToken = [gl] { return gl->StoredToken(); };
  auto spawn = NewSpawner(*store, envOr("GITLAB_BASE_URL", defaultGitLabBaseURL),
                          std::move(storedToken), std::move(spawnStatus));
  if (!spawn && spawn.error().Has(settingsError)) Fatal("{}", spawn.error());
  if (!spawn) Fatal("docker client: {}", spawn.error());
  auto api = NewApi(*store, hub, *spawn, gl);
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
  http::Server httpServer(contexts, handler, ServerSettings());

  Log("velk daemon listening on {} (db {})", addr, dbPath);
  // An empty address means the HTTP port on every interface.
  if (auto listening = httpServer.Listen(addr.empty() ? ":http" : addr); !listening) {
    Fatal("listen: {}", listening.error());
  }
  // What the Engine and the records disagree on, for the operator; nothing is removed. Before
  // serving, so the lines come in order, and bounded: an Engine that hangs holds start-up for
  // leftoversScanTimeout at most.
  LogLeftovers((*spawn)->FindLeftovers(Context::Background(), leftoversScanTimeout));
  httpServer.Serve();
  if (retention) {
    boost::asio::co_spawn(*contexts.front(), hub->RunRetention(*retention, retentionEvery),
                          boost::asio::detached);
  }
  if (idleStop && idleStop->count() > 0) {
    Log("idle stop: containers of sessions quiet for {} ms are stopped", idleStop->count());
    boost::asio::co_spawn(*contexts.front(), (*spawn)->RunIdleStop(*idleStop),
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
