/*
 * Finds the files that came with the agent by going two directories up from its program path, and
 * builds git commands that use them. What FindLayer returns is handed to GitCommand, where an
 * empty GitExecPath selects the git on PATH and skips the layer's variables.
 */
#include "agent/layer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velk::agent {

namespace fs = std::filesystem;

namespace {

// With the error_code overload a path that is missing or cannot be examined is false, not an
// exception.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// access alone would accept a directory, for which X_OK means search permission.
bool isExecutable(const fs::path& p) {
  return isFile(p) && ::access(p.c_str(), X_OK) == 0;
}

// Makes an unset variable and an empty one the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Layer FindLayer(const std::string& program) {
  Layer l;
  fs::path exe(program);
  if (!exe.is_absolute() || !exe.has_parent_path()) return l;
  // /opt/velk/bin/velk-agent gives /opt/velk. Root is set even when nothing is found below it, so
  // it is no sign that a layer exists.
  fs::path root = exe.parent_path().parent_path();
  l.Root = root.string();
  if (fs::path ca = root / "etc/ssl/certs/ca-certificates.crt"; isFile(ca)) l.CABundle = ca;
  if (fs::path core = root / "libexec/git-core"; isExecutable(core / "git")) l.GitExecPath = core;
  std::error_code ec;
  if (fs::path t = root / "share/git-core/templates"; fs::is_directory(t, ec)) {
    l.GitTemplates = t;
  }
  return l;
}

std::string ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

Command GitCommand(const Layer& layer, std::vector<std::string> args, std::string dir) {
  Command cmd{.Dir = std::move(dir), .Env = {{"LC_ALL", "C"}}};
  if (layer.GitExecPath.empty()) {
    cmd.Args.push_back("git");
  } else {
    cmd.Args.push_back(layer.GitExecPath + "/git");
    cmd.Env.emplace_back("GIT_EXEC_PATH", layer.GitExecPath);
    if (!layer.GitTemplates.empty()) cmd.Env.emplace_back("GIT_TEMPLATE_DIR", layer.GitTemplates);
    // git's libcurl reads only its own variable; the bundle it was built with is the machine's
    // where git was built, which a base may lack.
    if (env("GIT_SSL_CAINFO").empty()) {
      std::string file = env("SSL_CERT_FILE");
      if (file.empty()) file = layer.CABundle;
      if (!file.empty()) cmd.Env.emplace_back("GIT_SSL_CAINFO", std::move(file));
    }
    if (std::string dir = env("SSL_CERT_DIR"); !dir.empty() && env("GIT_SSL_CAPATH").empty()) {
      cmd.Env.emplace_back("GIT_SSL_CAPATH", std::move(dir));
    }
  }
  for (auto& a : args)
    cmd.Args.push_back(std::move(a));
  return cmd;
}

}  // namespace velk::agent
