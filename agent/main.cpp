// velk-agent: the reference agent. It speaks for one session on the daemon's agent channel and
// answers prompts as a coding agent with the model of its models file, or with the command in
// VELK_AGENT_CMD (config.h).
//
//   velk-agent                 run (configuration from the environment, see config.h)
//   velk-agent --resolve HOST  print the addresses HOST resolves to, one per line, and exit:
//                              the same look-up the connection makes, for checking an image
//   velk-agent --git ARGS...   become git as the agent runs its own git commands: its layer's
//                              git where it has one (layer.h), else the one on PATH
//   velk-agent PROGRAM ARGS... become PROGRAM (exec): as the worker image's entry point it
//                              must run the command a container is given, such as the
//                              spawner's seed copy "sh -c 'cp -a /src/. /workspace/'"
//   velk-agent --guard ...     the guard the agent starts each command under (reaper.h)
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/layer.h"
#include "agent/reaper.h"
#include "common/curl.h"
#include "common/log.h"

namespace {

int resolve(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "resolve %s: %s\n", host, ::gai_strerror(rc));
    return 1;
  }
  std::set<std::string> seen;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (::inet_ntop(ai->ai_family, addr, buf, sizeof buf) && seen.insert(buf).second) {
      std::printf("%s\n", buf);
    }
  }
  ::freeaddrinfo(res);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: velk-agent [--resolve HOST | --git ARGS... | PROGRAM ARGS...]\n");
  return 2;
}

int become(char** argv) {
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "velk-agent: exec %s: %s\n", argv[0], std::strerror(errno));
  return 127;  // what a shell answers for a command it cannot run
}

int git(const velk::agent::Layer& layer, char** argv) {
  std::vector<std::string> args;
  for (char** a = argv; *a; ++a)
    args.emplace_back(*a);
  velk::Command cmd = velk::agent::GitCommand(layer, std::move(args));
  for (const auto& [name, value] : cmd.Env)
    ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> exec;
  for (auto& a : cmd.Args)
    exec.push_back(a.data());
  exec.push_back(nullptr);
  return become(exec.data());
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t startedAt = velk::agent::NowMillis();
  if (argc > 1 && std::string_view(argv[1]) == "--guard") velk::agent::RunGuard(argc - 2, argv + 2);
  const velk::agent::Layer layer = velk::agent::FindLayer(velk::agent::ProgramPath());
  if (argc > 1) {
    std::string_view first = argv[1];
    if (first == "--resolve") return argc == 3 ? resolve(argv[2]) : usage();
    if (first == "--git") return git(layer, argv + 2);
    if (first.starts_with("-")) return usage();
    return become(argv + 1);
  }

  ::signal(SIGPIPE, SIG_IGN);
  // The base image may have no CA bundle, or one where libcurl was not built to look.
  if (!layer.CABundle.empty()) velk::curl::SetFallbackCAFile(layer.CABundle);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) velk::Fatal("agent: no working directory");
  auto cfg = velk::agent::ConfigFromEnv(cwd, startedAt);
  if (!cfg) velk::Fatal("agent: {}", cfg.error());
  if (!cfg->Branch.empty()) {
    // The token goes with the agent's own pushes to origin, and nowhere else.
    cfg->Work = velk::agent::GitWork{
        .layer = layer, .dir = cwd, .branch = cfg->Branch, .token = cfg->Token};
    cfg->Model.Work = cfg->Work;
  }
  // Whatever the commands leave behind comes to the agent rather than to init, and every command
  // runs under a guard: this very program (reaper.h).
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (std::string self = velk::agent::ProgramPath(); self.empty()) {
    velk::Log(
        "agent: cannot find its own program (/proc/self/exe): commands run without a guard, "
        "and what they leave running may outlive the agent");
  } else {
    cfg->GuardProgram = self;
    cfg->Model.ToolTimes.GuardProgram = self;
  }
  // The commands the agent runs have no use for the daemon token: keep it out of their
  // environment, and blank it where the process started, which /proc/<pid>/environ shows.
  if (char* token = std::getenv("VELK_TOKEN")) ::explicit_bzero(token, std::strlen(token));
  ::unsetenv("VELK_TOKEN");
  // The model's key likewise, and the one the daemon hands every container: the commands the
  // model runs have no business reading them. (A command-mode agent program needs them.)
  if (cfg->RunMode == velk::agent::Mode::Model) {
    for (const std::string& keyEnv :
         {cfg->Model.Model.APIKeyEnv, std::string(velk::agent::defaultAPIKeyEnv)}) {
      if (char* key = std::getenv(keyEnv.c_str())) ::explicit_bzero(key, std::strlen(key));
      ::unsetenv(keyEnv.c_str());
    }
  }

  boost::asio::io_context io(1);
  velk::agent::Agent agent(io, std::move(*cfg));
  int status = 1;
  boost::asio::co_spawn(io, agent.Run(), [&](std::exception_ptr e, int code) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        velk::Log("agent: {}", ex.what());
      }
      return;
    }
    status = code;
  });
  io.run();
  if (agent.RunnerStuck()) std::_Exit(status);
  return status;
}
