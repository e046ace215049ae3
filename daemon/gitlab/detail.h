// Internals of the GitLab client, split out so that they can be tested on their own. Nothing
// outside daemon/gitlab and its tests includes this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "gitlab/gitlab.h"

namespace boost::json {
class value;
}

namespace velk::detail {

// One element of GitLab's project list as decoded; missing or null members stay empty.
struct GitLabProject {
  std::string PathWithNamespace;  // "path_with_namespace"
  std::string Name;               // "name"
  std::string Namespace;          // "namespace"."path"
  std::string LastActivityAt;     // "last_activity_at"
  std::string WebURL;             // "web_url"
  std::string DefaultBranch;      // "default_branch"
};

// The reply about the current user: an object (or null) whose "username" is text (or null or
// missing, which give ""). Any other shape fails with the decoder's text.
Result<std::string> DecodeUser(const boost::json::value& v);

// The project list: an array (or null) of objects (or nulls) whose known members are text (or
// null or missing) and whose "namespace" is an object (or null). Other keys are ignored; any
// other shape fails with the decoder's text, naming the element and member.
Result<std::vector<GitLabProject>> DecodeProjects(const boost::json::value& v);

// Projects with a path, in GitLab's order, as repositories, sorted stably by LastActivityAt,
// greatest first by bytes, empty last.
std::vector<GitLabRepo> ToRepos(std::vector<GitLabProject> projects);

// A URL's scheme, host and port, as compared to decide where the token may go: scheme and host
// lower-cased, the port explicit (the scheme's default when the URL has none).
struct Origin {
  std::string Scheme, Host, Port;
  friend bool operator==(const Origin&, const Origin&) = default;
};
// nullopt when text is not an absolute URL; the error text is then in *why when given.
std::optional<Origin> OriginOf(std::string_view url, std::string* why = nullptr);

// The proxy for a request to scheme://host, "" for none: HTTPS_PROXY for https, HTTP_PROXY for
// http, and never one for "localhost" or a loopback address. NO_PROXY is left to the transfer.
std::string ProxyFor(const GitLabProxies& proxies, std::string_view scheme, std::string_view host);

// True when the token can travel as a header value: no control characters but tab, so that it
// cannot end the header or start another.
bool ValidHeaderValue(std::string_view v);

// The URL as it may be shown: a password in its user information replaced by "***"
// ("https://user:***@host/"); the user name stays, so the operator can tell which account is
// configured. A text that does not parse as a URL loses everything between "://" and the last
// "@" before its path instead.
std::string RedactURL(std::string_view url);

// The base URL without any trailing "/".
std::string TrimTrailingSlashes(std::string s);

}  // namespace velk::detail
