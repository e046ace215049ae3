#include "gitlab/gitlab.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/curl.h"
#include "common/metrics.h"
#include "gitlab/detail.h"
#include "store/store.h"

namespace velk {

namespace bj = boost::json;
using boost::asio::use_future;

const ErrorKind GitLabError{"GitLabError"};

const Error& errNotConnected() {
  static const Error err = Error::Sentinel("gitlab not connected");
  return err;
}

namespace {

// The store settings of the account.
constexpr const char* gitlabTokenKey = "gitlab_pat";
constexpr const char* usernameKey = "gitlab_username";
constexpr std::string_view userPath = "/api/v4/user";

const std::string& projectsPath() {
  static const std::string path = fmt::format(
      "/api/v4/projects?membership=true&order_by=last_activity_at&per_page={}", projectsPerPage);
  return path;
}

Error gitlabError(std::string msg) {
  return Error::OfKind(GitLabError, std::move(msg));
}

Error requestFailed(std::string_view why) {
  return gitlabError(fmt::format("gitlab request failed: {}", why));
}

// A store answer. A broken promise would be a store bug; it still must not escape as an
// exception into the endpoint layer.
template <class Future>
auto await(Future&& f) -> decltype(f.get()) {
  try {
    return f.get();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool isLoopback(std::string_view host) {
  if (lower(std::string(host)) == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 16, one)) return true;
    return std::equal(a, a + 12, mapped) && a[12] == 127;
  }
  return false;
}

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object:
      return "object";
    case bj::kind::array:
      return "array";
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Reads a text member: missing or null leaves out empty; any other type fails.
Status readText(const bj::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) {
    return Failf("\"{}\": cannot decode {} as text", key, kindName(it->value()));
  }
  out = std::string(it->value().get_string());
  return {};
}

Result<detail::GitLabProject> decodeProject(const bj::value& v) {
  detail::GitLabProject p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Failf("cannot decode {} as a project object", kindName(v));
  const bj::object& o = v.get_object();
  for (auto [key, field] :
       {std::pair{"path_with_namespace", &p.PathWithNamespace}, std::pair{"name", &p.Name},
        std::pair{"last_activity_at", &p.LastActivityAt}, std::pair{"web_url", &p.WebURL},
        std::pair{"default_branch", &p.DefaultBranch}}) {
    if (auto st = readText(o, key, *field); !st) return Fail(st.error());
  }
  if (auto it = o.find("namespace"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) {
      return Failf("\"namespace\": cannot decode {} as an object", kindName(it->value()));
    }
    if (auto st = readText(it->value().get_object(), "path", p.Namespace); !st) {
      return Fail(Error::Prefix("\"namespace\"", st.error()));
    }
  }
  return p;
}

// ---- the HTTP exchange ----

struct Reply {
  long status = 0;
  std::string body;  // a 2xx reply's whole body; the start of an error's
};

bool isSuccess(long status) {
  return status >= 200 && status < 300;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one exchange, the handle included, used for the request and its redirects.
struct Exchange {
  // body: what a POST or PUT sends (JSON), which must outlive the exchange.
  Exchange(std::string_view method, const std::string& body) {
    if (!easy) return;
    easy.onBody = [this](std::string_view bytes) { return onBody(bytes); };
    // Redirects are followed by hand, so that the token goes to the base URL's origin only.
    if (method == "GET") {
      curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.size()));
      if (method != "POST") {
        curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
      }
    }
    curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    easy.VerifyWithSystemTrust();
  }

  bool onBody(std::string_view bytes) {
    const long code = easy.ResponseCode();
    if (isSuccess(code)) return body.Append(bytes);
    if (!isRedirect(code)) {
      // Of an error page only the start is of use: GitLab's message.
      if (body.data.size() < maxGitLabErrorBody) {
        body.data.append(bytes.substr(0, maxGitLabErrorBody - body.data.size()));
      }
      refusedBody = body.data.size() >= maxGitLabErrorBody;
      return !refusedBody;
    }
    // A redirect's body is read to its end and dropped: curl settles the redirect's target only
    // once the reply is complete.
    return true;
  }

  curl::Easy easy;  // one fresh handle per request, so that no state survives between requests
  curl::CappedBody body{maxGitLabReplySize};
  bool refusedBody = false;  // an error reply, whose body was read no further
};

// The header line for the token. curl drops a custom header whose value is empty unless it is
// written with ";", so an empty (or blank) token still goes out as an empty header.
std::string tokenHeader(const std::string& token) {
  if (token.find_first_not_of(" \t") == std::string::npos) return "Private-Token;";
  return "Private-Token: " + token;
}

// method url (with body, JSON, when it is not GET) and, for GET, the redirects it leads to, all
// within gitlabTimeout, through proxies. The token header goes only to URLs of home's origin.
Result<Reply> exchange(const Context* ctx, std::string_view method, std::string url,
                       const detail::Origin& home, const std::string& token,
                       const GitLabProxies& proxies, const std::string& body = {}) {
  using namespace std::chrono;
  if (!curl::GlobalInit()) return Fail(requestFailed("curl could not be initialised"));
  Exchange x(method, body);
  curl::HeaderList headers(curl_slist_append(nullptr, tokenHeader(token).c_str()));
  if (headers && method != "GET") {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  }
  if (!x.easy || !headers) return Fail(requestFailed("out of memory"));
  x.easy.onCancelCheck = [ctx] { return ctx && ctx->Done(); };
  CURL* c = x.easy.get();

  curl_easy_setopt(c, CURLOPT_NOPROXY, proxies.NoProxy.c_str());
  const auto deadline = steady_clock::now() + gitlabTimeout;

  for (int redirects = 0;; ++redirects) {
    std::string why;
    auto origin = detail::OriginOf(url, &why);
    if (!origin) return Fail(requestFailed(why));
    const auto left = curl::TimeLeft(deadline);
    if (!left) {
      return Fail(requestFailed(fmt::format("Operation timed out after {} milliseconds",
                                            milliseconds(gitlabTimeout).count())));
    }
    const std::string proxy = detail::ProxyFor(proxies, origin->Scheme, origin->Host);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, *origin == home ? headers.get() : nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own lookup
    x.easy.SetLimits({.total = *left});
    x.body.data.clear();
    x.body.overflow = false;
    x.refusedBody = false;

    const CURLcode rc = x.easy.Perform();
    if (rc == CURLE_WRITE_ERROR && x.body.overflow) {
      return Fail(requestFailed(fmt::format("reply exceeds {} bytes", maxGitLabReplySize)));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.refusedBody)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) {
        return Fail(requestFailed("context canceled"));
      }
      return Fail(requestFailed(x.easy.ErrorText(rc)));
    }
    const long status = x.easy.ResponseCode();
    char* next = nullptr;
    // A request that changes something is not sent again elsewhere.
    if (method == "GET" && isRedirect(status) &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (redirects == gitlabMaxRedirects) {
        return Fail(requestFailed(fmt::format("stopped after {} redirects", gitlabMaxRedirects)));
      }
      url = next;
      continue;
    }
    // A redirect without a usable Location is an answer like any other.
    return Reply{.status = status, .body = std::move(x.body.data)};
  }
}

}  // namespace

// ---- detail ----

namespace detail {

Result<std::string> DecodeUser(const bj::value& v) {
  std::string username;
  if (v.is_null()) return username;
  if (!v.is_object()) return Failf("cannot decode {} as a user object", kindName(v));
  if (auto st = readText(v.get_object(), "username", username); !st) return Fail(st.error());
  return username;
}

Result<std::vector<GitLabProject>> DecodeProjects(const bj::value& v) {
  std::vector<GitLabProject> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Failf("cannot decode {} as a project list", kindName(v));
  const bj::array& a = v.get_array();
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto p = decodeProject(a[i]);
    if (!p) return Fail(Error::Prefix(fmt::format("project {}", i), p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<GitLabRepo> ToRepos(std::vector<GitLabProject> projects) {
  std::vector<GitLabRepo> repos;
  repos.reserve(projects.size());
  for (auto& p : projects) {
    if (p.PathWithNamespace.empty()) continue;
    repos.push_back(GitLabRepo{
        .Path = std::move(p.PathWithNamespace),
        .Name = std::move(p.Name),
        .Namespace = std::move(p.Namespace),
        .LastActivityAt = std::move(p.LastActivityAt),
        .WebURL = std::move(p.WebURL),
        .DefaultBranch = std::move(p.DefaultBranch),
    });
  }
  // std::string compares as unsigned bytes, which is the order wanted here.
  std::stable_sort(repos.begin(), repos.end(), [](const GitLabRepo& a, const GitLabRepo& b) {
    return !a.LastActivityAt.empty() &&
           (b.LastActivityAt.empty() || a.LastActivityAt > b.LastActivityAt);
  });
  return repos;
}

std::optional<Origin> OriginOf(std::string_view url, std::string* why) {
  curl::URLPtr u(curl_url());
  if (!u) {
    if (why) *why = "out of memory";
    return std::nullopt;
  }
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    if (why) *why = curl_url_strerror(rc);
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &s, flags) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
  };
  return Origin{.Scheme = lower(part(CURLUPART_SCHEME, 0)),
                .Host = lower(part(CURLUPART_HOST, 0)),
                .Port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string ProxyFor(const GitLabProxies& env, std::string_view scheme, std::string_view host) {
  if (isLoopback(host)) return {};
  if (scheme == "https") return env.HTTPSProxy;
  if (scheme == "http") return env.HTTPProxy;
  return {};
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string RedactURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (u) {
    if (!u->has_password()) return std::string(url);
    boost::urls::url out(*u);
    out.set_encoded_password("***");
    return std::string(out.buffer());
  }
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  return s;
}

}  // namespace detail

// ---- GitLab ----

void GitLabStatus::Write(json::Writer& w) const {
  w.BeginObject().Member("baseUrl", BaseURL).Member("connected", Connected);
  if (Username) w.Member("username", *Username);
  w.EndObject();
}

GitLab::GitLab(std::shared_ptr<Store> store, std::string baseURL, GitLabProxies proxies)
    : store_(std::move(store)),
      baseURL_(detail::TrimTrailingSlashes(std::move(baseURL))),
      proxies_(std::move(proxies)) {
  curl::GlobalInit();  // at start-up, before requests run on many threads
}

std::shared_ptr<GitLab> NewGitLab(std::shared_ptr<Store> store, std::string baseURL,
                                  GitLabProxies proxies) {
  return std::make_shared<GitLab>(std::move(store), std::move(baseURL), std::move(proxies));
}

template <class Decode>
Status GitLab::doRequest(const ContextPtr& ctx, std::string_view path, const std::string& token,
                         Decode&& decode) const {
  const std::string url = baseURL_ + std::string(path);
  std::string why;
  const auto home = detail::OriginOf(url, &why);
  if (!home) return Failf("parse \"{}\": {}", url, why);
  // A line break in the token would end our header and start one of the caller's choosing.
  if (!detail::ValidHeaderValue(token)) {
    return Fail(requestFailed("invalid value for header \"Private-Token\""));
  }
  auto reply = exchange(ctx.get(), "GET", url, *home, token, proxies_);
  if (!reply || reply->status != 200) metrics().gitlabErrors.Inc();
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) {
    return Fail(gitlabError(fmt::format("gitlab {} returned {}", path, reply->status)));
  }
  auto decodeFailed = [&](const Error& e) {
    return Fail(gitlabError(fmt::format("gitlab {}: decode: {}", path, e)));
  };
  auto value = json::ParseFirst(reply->body);
  if (!value) return decodeFailed(value.error());
  if (Status st = decode(*value); !st) return decodeFailed(st.error());
  return {};
}

GitLabStatus GitLab::ConnectionStatus() const {
  GitLabStatus s{.BaseURL = detail::RedactURL(baseURL_)};
  auto pat = await(store_->GetSetting(gitlabTokenKey, use_future));
  if (!pat || !*pat || (*pat)->empty()) return s;
  s.Connected = true;
  if (auto name = await(store_->GetSetting(usernameKey, use_future)); name && *name) {
    s.Username = std::move(**name);
  }
  return s;
}

Result<std::string> GitLab::Connect(ContextPtr ctx, std::string token) const {
  std::string username;
  auto checked = doRequest(ctx, userPath, token, [&](const bj::value& v) -> Status {
    auto u = detail::DecodeUser(v);
    if (!u) return Fail(u.error());
    username = std::move(*u);
    return {};
  });
  if (!checked) return Fail(checked.error());
  if (username.empty()) return Fail(gitlabError("gitlab returned no username for token"));
  if (auto st = await(store_->SetSetting(gitlabTokenKey, token, use_future)); !st)
    return Fail(st.error());
  if (auto st = await(store_->SetSetting(usernameKey, username, use_future)); !st) {
    return Fail(st.error());
  }
  return username;
}

Status GitLab::Disconnect() const {
  if (auto st = await(store_->DeleteSetting(gitlabTokenKey, use_future)); !st) return st;
  return await(store_->DeleteSetting(usernameKey, use_future));
}

Result<std::optional<std::string>> GitLab::StoredToken() const {
  auto pat = await(store_->GetSetting(gitlabTokenKey, use_future));
  if (!pat) return Fail(pat.error());
  if (!*pat || (*pat)->empty()) return std::nullopt;
  return pat;
}

Result<std::string> GitLab::token() const {
  auto pat = StoredToken();
  if (!pat) return Fail(pat.error());
  if (!*pat) return Fail(errNotConnected());
  return std::move(**pat);
}

Result<std::vector<GitLabRepo>> GitLab::Repos(ContextPtr ctx) const {
  auto tok = token();
  if (!tok) return Fail(tok.error());
  std::vector<detail::GitLabProject> projects;
  auto listed = doRequest(ctx, projectsPath(), *tok, [&](const bj::value& v) -> Status {
    auto p = detail::DecodeProjects(v);
    if (!p) return Fail(p.error());
    projects = std::move(*p);
    return {};
  });
  if (!listed) return Fail(listed.error());
  return detail::ToRepos(std::move(projects));
}

Result<GitLabAnswer> GitLab::Call(ContextPtr ctx, std::string_view method, std::string_view path,
                                  std::string body) const {
  auto tok = token();
  if (!tok) return Fail(tok.error());
  const std::string url = baseURL_ + std::string(path);
  std::string why;
  const auto home = detail::OriginOf(url, &why);
  if (!home) return Failf("parse \"{}\": {}", url, why);
  if (!detail::ValidHeaderValue(*tok)) {
    return Fail(requestFailed("invalid value for header \"Private-Token\""));
  }
  auto reply = exchange(ctx.get(), method, url, *home, *tok, proxies_, body);
  if (!reply || !isSuccess(reply->status)) metrics().gitlabErrors.Inc();
  if (!reply) return Fail(reply.error());
  GitLabAnswer answer{.Status = reply->status};
  auto value = json::ParseFirst(reply->body);
  if (isSuccess(reply->status)) {
    if (!value) {
      return Fail(
          gitlabError(fmt::format("gitlab {} {}: decode: {}", method, path, value.error())));
    }
    answer.Body = std::move(*value);
    return answer;
  }
  // {"message": "..."}, {"message": {"field": ["..."]}} or {"error": "..."}, as GitLab writes
  // them; the text as it is otherwise.
  if (value && value->is_object()) {
    const auto& o = value->get_object();
    for (const char* key : {"message", "error"}) {
      if (auto it = o.find(key); it != o.end()) {
        answer.Message = it->value().is_string() ? std::string(it->value().get_string())
                                                 : bj::serialize(it->value());
        break;
      }
    }
  }
  if (answer.Message.empty()) answer.Message = reply->body.substr(0, 200);
  return answer;
}

std::string GitLabAnswer::Failure(std::string_view what) const {
  std::string text = fmt::format("{} returned {}", what, Status);
  if (!Message.empty()) text += ": " + Message;
  return text;
}

int GitLabReposStatus(const Error& err) {
  if (err.Is(errNotConnected())) return 409;
  if (err.Has(GitLabError)) return 502;
  return 500;
}

}  // namespace velk
