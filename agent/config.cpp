#include "agent/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>

#include "agent/tools.h"
#include "common/env.h"
#include "common/uuid.h"

namespace velk::agent {

namespace {

// An empty variable counts as unset, so the session carries no value instead of an empty one.
std::optional<std::string> optionalEnv(const char* key) {
  std::string v = envOr(key, "");
  if (v.empty()) return std::nullopt;
  return v;
}

// Gives the default when the variable is empty.
Result<int64_t> intSetting(const IntSetting& s) {
  std::string v = envOr(s.Name, "");
  if (v.empty()) return s.Default;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "30s" parses as 30 but is refused. Blanks around the number are refused as well.
  if (ec != std::errc() || p != v.data() + v.size() || n < s.Min || n > s.Max) {
    return Failf("{} must be a whole number from {} to {}", s.Name, s.Min, s.Max);
  }
  return n;
}

// The whole file, at most limit bytes.
Result<std::string> readFile(const std::string& path, size_t limit) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Failf("{} does not exist", path);
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Failf("{}: {}", path, ec.message());
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > limit) return Failf("{} is larger than {} bytes", path, limit);
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("{} cannot be read", path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const char* howToConfigure =
    "Give velk-agent a models file naming an OpenAI-compatible server (the daemon mounts "
    "VELK_WORKER_MODELS at /root/.pi/agent/models.json; VELK_AGENT_MODELS names another path; "
    "docs/AGENT.md shows the format), or set VELK_AGENT_CMD to run another agent program.";

// Model mode's settings, or why there is no usable model.
Status modelMode(Config& c, const std::string& modelsPath) {
  // Each failure here becomes text shown to the user, so it names the file or variable concerned.
  // Nothing is stored in c until every check has passed.
  auto text = readFile(modelsPath, maxModelsFileBytes);
  if (!text) return Failf("no model configured: the models file {}", text.error());
  auto spec = SelectModel(*text, envOr("VELK_AGENT_MODEL", ""));
  if (!spec) return Failf("no usable model: {} ({})", spec.error(), modelsPath);
  const char* key = std::getenv(spec->APIKeyEnv.c_str());
  // An unset key variable is no error: the key is then empty.
  std::string apiKey(TrimSpace(key ? key : ""));
  for (unsigned char ch : apiKey) {
    if (ch < 0x20 || ch == 0x7f)
      return Failf("no usable model: {} holds a control character", spec->APIKeyEnv);
  }
  c.Model.Model = std::move(*spec);
  c.Model.APIKey = std::move(apiKey);
  return {};
}

}  // namespace

Result<Endpoint> ParseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Failf("agent url: {}", u.error().message());
  if (u->scheme() != "ws") {
    return Failf("agent url: scheme \"{}\" is not supported (use ws://)", std::string(u->scheme()));
  }
  if (u->has_userinfo()) return Failf("agent url: user information is not supported");
  if (u->has_fragment()) return Failf("agent url: a fragment is not supported");
  Endpoint ep;
  if (u->host_type() == boost::urls::host_type::ipv6) {
    // The bare address is kept in Host; the header needs brackets to tell the address's colons
    // from the port's.
    ep.Host = u->host_ipv6_address().to_string();
    ep.HostHeader = "[" + ep.Host + "]";
  } else {
    ep.Host = u->host();
    ep.HostHeader = ep.Host;
  }
  if (ep.Host.empty()) return Failf("agent url: no host");
  // A colon with no digits after it counts as no port: 80 is used and HostHeader stays without
  // one.
  ep.Port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_port() && !u->port().empty()) ep.HostHeader += ":" + ep.Port;
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  ep.Target = path;
  if (u->has_query()) ep.Target += "?" + std::string(u->encoded_query());
  // The query is left out, since Shown ends up in log lines.
  ep.Shown = "ws://" + ep.HostHeader + path;
  return ep;
}

Result<Config> ConfigFromEnv(std::string cwd, int64_t startedAt) {
  Config c;
  auto ep = ParseURL(envOr("VELK_URL", defaultURL));
  if (!ep) return Fail(ep.error());
  c.URL = std::move(*ep);

  const char* token = std::getenv("VELK_TOKEN");
  c.Token = std::string(TrimSpace(token ? token : ""));
  if (c.Token.empty()) return Failf("VELK_TOKEN must be set");
  for (unsigned char ch : c.Token) {
    // It goes into a request header as it stands: no line breaks or other controls.
    if (ch < 0x20 || ch == 0x7f) return Failf("VELK_TOKEN holds a control character");
  }

  c.Session = SessionInfo{
      .ID = envOr("VELK_SESSION_ID", ""),
      .Name = optionalEnv("VELK_SESSION_NAME"),
      .Cwd = cwd,
      .Agent = true,
      .Repo = optionalEnv("VELK_REPO"),
      .StartedAt = startedAt,
  };
  if (c.Session.ID.empty()) c.Session.ID = newUUID();
  c.Branch = envOr("VELK_BRANCH", "");
  for (unsigned char ch : c.Branch) {
    // It goes into a refspec and git's arguments: a branch name, not options or spaces.
    if (ch <= 0x20 || ch == 0x7f || ch == ':' || ch == '\\' || ch == '~' || ch == '^') {
      return Failf("VELK_BRANCH is not a branch name: {:?}", c.Branch);
    }
  }
  if (c.Branch.starts_with("-")) return Failf("VELK_BRANCH is not a branch name: {:?}", c.Branch);
  const std::string stateDir = envOr("VELK_AGENT_STATE_DIR", defaultStateDir);
  const std::string stateFile = stateDir + "/" + detail::StateFileName(c.Session.ID);
  c.PromptsPath = stateFile + ".prompts";
  c.TmpDir = envOr("TMPDIR", "/tmp");

  c.Command = envOr("VELK_AGENT_CMD", "");
  std::string mode = envOr("VELK_AGENT_MODE", "");
  if (!mode.empty() && mode != "echo") {
    return Failf("VELK_AGENT_MODE must be \"echo\" or unset, not \"{}\"", mode);
  }
  if (mode == "echo") {
    c.RunMode = Mode::Echo;
    c.Session.Model = envOr("VELK_AGENT_MODEL", "echo");
    c.Session.Provider = envOr("VELK_AGENT_PROVIDER", "velk");
    return c;
  }
  if (!c.Command.empty()) {
    c.RunMode = Mode::Command;
    c.Session.Model = envOr("VELK_AGENT_MODEL", "unknown");
    c.Session.Provider = envOr("VELK_AGENT_PROVIDER", "unknown");
    return c;
  }

  ModelSettings& m = c.Model;
  m.Cwd = cwd;
  auto maxTurns = intSetting(maxTurnsSetting);
  auto bashDefault = intSetting(bashTimeoutSetting);
  auto bashMax = intSetting(bashMaxTimeoutSetting);
  auto retries = intSetting(retriesSetting);
  auto retryBase = intSetting(retryBaseSetting);
  auto connect = intSetting(connectSetting);
  auto silence = intSetting(silenceSetting);
  auto turnTimeout = intSetting(turnTimeoutSetting);
  for (const auto* r : {&maxTurns, &bashDefault, &bashMax, &retries, &retryBase, &connect, &silence,
                        &turnTimeout}) {
    if (!*r) return Fail(r->error());
  }
  m.MaxTurns = static_cast<int>(*maxTurns);
  m.ToolTimes.BashDefault = std::chrono::seconds(std::min(*bashDefault, *bashMax));
  m.ToolTimes.BashMax = std::chrono::seconds(*bashMax);
  m.Client.Retries = static_cast<int>(*retries);
  m.Client.RetryBase = std::chrono::milliseconds(*retryBase);
  m.Client.Connect = std::chrono::seconds(*connect);
  m.Client.Silence = std::chrono::seconds(*silence);
  m.Client.TurnLimit = std::chrono::seconds(*turnTimeout);
  c.StatePath = stateFile + ".jsonl";

  Status usable = modelMode(c, envOr("VELK_AGENT_MODELS", defaultModelsPath));
  if (usable) {
    std::string promptFile = envOr("VELK_AGENT_SYSTEM_PROMPT", "");
    if (promptFile.empty()) {
      m.SystemPrompt = DefaultSystemPrompt(c.Session.Repo.value_or(""), cwd, BashToolShell());
    } else if (auto text = readFile(promptFile, maxSystemPromptBytes)) {
      m.SystemPrompt = std::move(*text);
    } else {
      usable = Failf("the system prompt file (VELK_AGENT_SYSTEM_PROMPT): {}", text.error());
    }
  }
  if (!usable) {
    c.RunMode = Mode::Unconfigured;
    c.Unconfigured = usable.error().message() + ". " + howToConfigure;
    c.Session.Model = "none";
    c.Session.Provider = "velk";
    return c;
  }
  c.RunMode = Mode::Model;
  c.Session.Model = m.Model.ID;
  c.Session.Provider = m.Model.Provider;
  return c;
}

}  // namespace velk::agent
