#include "agent/config.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "common/env.h"
#include "common/uuid.h"

namespace velk::agent {

namespace {

std::optional<std::string> optionalEnv(const char* key) {
  std::string v = envOr(key, "");
  if (v.empty()) return std::nullopt;
  return v;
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
    ep.Host = u->host_ipv6_address().to_string();
    ep.HostHeader = "[" + ep.Host + "]";
  } else {
    ep.Host = u->host();
    ep.HostHeader = ep.Host;
  }
  if (ep.Host.empty()) return Failf("agent url: no host");
  ep.Port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_port() && !u->port().empty()) ep.HostHeader += ":" + ep.Port;
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  ep.Target = path;
  if (u->has_query()) ep.Target += "?" + std::string(u->encoded_query());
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

  c.Command = envOr("VELK_AGENT_CMD", "");
  bool echo = c.Command.empty();
  c.Session = SessionInfo{
      .ID = envOr("VELK_SESSION_ID", ""),
      .Name = optionalEnv("VELK_SESSION_NAME"),
      .Cwd = std::move(cwd),
      .Model = envOr("VELK_AGENT_MODEL", echo ? "echo" : "unknown"),
      .Provider = envOr("VELK_AGENT_PROVIDER", echo ? "velk" : "unknown"),
      .Agent = true,
      .Repo = optionalEnv("VELK_REPO"),
      .StartedAt = startedAt,
  };
  if (c.Session.ID.empty()) c.Session.ID = newUUID();
  return c;
}

}  // namespace velk::agent
