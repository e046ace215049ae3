/*
 * Talks to the Docker Engine's HTTP API through libcurl, over a unix socket or TCP, with or
 * without TLS. Each operation describes its call as a Request and passes it to Do, or to Send when
 * only success matters; doRequest adds the version prefix and the time limit and runs one
 * Transfer, and answer turns its outcome into a Response or an error. New fills the Transport once
 * and calls only read it afterwards. What calls share and change is the API version, guarded by
 * mu_: unless the configuration fixes it, the first versioned request learns it from an
 * unversioned ping.
 */
#include "docker/engine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/curl.h"
#include "common/json.h"
#include "common/metrics.h"
#include "common/text.h"

namespace velk {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Marks the errors made from 404 answers. Callers test for it with Has to tell an absent object
// from a call that failed, and Do leaves it out of the error metric.
const ErrorKind engineNotFound{"engine not found"};

namespace {

// The ping answer is a short "OK"; anything longer is not an Engine.
constexpr size_t maxPingResponseSize = 4096;  // bytes
// Engines that predate the version header speak this version.
constexpr std::string_view oldestAPIVersion = "1.24";

// Reads a whole file into memory. An empty file is no error here: it gives an empty string, and an
// empty certificate later makes SetUp skip the client certificate.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("load TLS file {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Failf("load TLS file {}: read failed", path);
  return out.str();
}

// Strips blanks, tabs and line ends from both ends. The result is a view into s, so it lives no
// longer than the text behind s.
std::string_view trimAscii(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Keeps the value of an Api-Version header line.
void readAPIVersion(std::string_view line, std::string& apiVersion) {
  // Runs for every header line of an answer. A line without a colon, such as the status line or
  // the blank last one, is passed over; the name is compared without case because HTTP header
  // names have none. The first colon splits, so "Api-Version: 1.24" gives "1.24" once the blank
  // and the line end are trimmed.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && EqualsIgnoreCase(line.substr(0, colon), "Api-Version")) {
    apiVersion = std::string(trimAscii(line.substr(colon + 1)));
  }
}

// Gives libcurl PEM data from memory. CURL_BLOB_COPY makes libcurl take its own copy during the
// call, so neither the blob struct nor data has to outlive it; the const_cast is there only
// because curl_blob has a non-const pointer.
void setBlob(CURL* h, CURLoption opt, const std::string& data) {
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, opt, &blob);
}

}  // namespace

// How to reach the Engine, worked out once by New. Its methods are const and the TLS files are
// held as contents, so a certificate changed on disk has no effect until another Engine is made.
struct Engine::Transport {
  std::string hostText;  // DOCKER_HOST as given, for messages
  // Empty for a TCP host; SetUp and ConnectFailed use that to tell the two kinds of connection
  // apart.
  std::string socketPath;
  std::string baseURL;  // scheme, authority and base path; request paths follow
  bool tls = false;
  bool verify = false;
  std::string ca, cert, key;  // PEM contents

  // Sets the handle up for req at url: the socket or address, TLS, the method, body and
  // headers. The header list returned must outlive the transfer.
  curl::HeaderList SetUp(curl::Easy& easy, const Request& req, const std::string& url) const;
  // The error of a transfer that reached nobody ("Cannot connect to the Docker daemon ...").
  Error ConnectFailed(const curl::Easy& easy) const;
};

// One call as the operations describe it. The defaults suit a plain GET under the normal time
// limit, so an operation names only what differs.
struct Engine::Request {
  const char* method = "GET";
  std::string path;  // after the version prefix, query included
  bool versioned = true;
  // A view, not a copy: the bytes must stay alive until Do returns, as libcurl reads them during
  // the transfer.
  std::string_view body;
  const char* contentType = nullptr;
  size_t readLimit = maxEngineResponseSize;
  bool streamOutput = false;  // build output: over-limit or broken reading just ends it
  // The caller's own deadline ("context deadline exceeded"); without one the configured limit
  // applies, the long one when long_.
  std::optional<Clock::time_point> deadline;
  bool long_ = false;

  // The ping is unversioned because it is what finds the version: with a prefix it would call
  // VersionPrefix again without end.
  static Request Ping(std::optional<Clock::time_point> deadline) {
    return {.path = "/_ping",
            .versioned = false,
            .readLimit = maxPingResponseSize,
            .deadline = deadline};
  }
};

namespace {

// The path of an operation on one container: /containers/{id} and what follows.
std::string containerPath(std::string_view id, std::string_view rest) {
  // Only the id is escaped. rest is appended as it stands because its "/" and "?" must keep their
  // meaning in the URL.
  return "/containers/" + detail::EscapeComponent(id) + std::string(rest);
}

}  // namespace

struct Engine::Response {
  long status = 0;
  std::string body;
  std::string apiVersion;
};

// One transfer of a request: the handle, what its callbacks gathered, how it ended.
struct Engine::Transfer {
  // readLimit caps the body while it arrives, so an oversized answer ends the transfer instead of
  // filling memory.
  explicit Transfer(size_t readLimit) : body(readLimit) {}
  curl::Easy easy;
  curl::CappedBody body;
  std::string apiVersion;
  std::chrono::milliseconds limit{0};  // the time limit applied; zero: none
  CURLcode rc = CURLE_OK;
};

// Builds the Transport before the Engine exists, so a bad host or an unreadable TLS file is
// reported here and not by the first call. The Engine itself is not contacted: New succeeds while
// Docker is down.
Result<std::shared_ptr<Engine>> Engine::New(EngineConfig config) {
  curl::GlobalInit();  // before calls run on many threads
  auto host = detail::ParseEngineHost(config.host);
  if (!host) return Fail(host.error());
  auto t = std::make_unique<Transport>();
  t->hostText = config.host;
  // The certificate path alone turns TLS on. tlsVerify without a path changes nothing, as SetUp
  // looks at verify only under tls.
  t->tls = !config.certPath.empty();
  t->verify = config.tlsVerify;
  if (t->tls) {
    // Docker's own client reads the CA only when it is going to check the Engine against it.
    if (t->verify) {
      auto ca = readFile(config.certPath + "/ca.pem");
      if (!ca) return Fail(ca.error());
      t->ca = std::move(*ca);
    }
    // The client certificate and key are needed whenever TLS is on, even when the Engine's own
    // certificate is not checked.
    auto cert = readFile(config.certPath + "/cert.pem");
    if (!cert) return Fail(cert.error());
    auto key = readFile(config.certPath + "/key.pem");
    if (!key) return Fail(key.error());
    t->cert = std::move(*cert);
    t->key = std::move(*key);
  }
  std::string scheme = t->tls ? "https://" : "http://";
  if (host->isUnix) {
    t->socketPath = host->socketPath;
    t->baseURL = scheme + "docker";  // the name is never resolved: curl dials the socket
  } else {
    // The ports Docker's own tools assume for plain and TLS connections.
    std::string port = !host->port.empty() ? host->port : t->tls ? "2376" : "2375";
    t->baseURL = scheme + host->host + ":" + port + host->basePath;
  }
  std::string version = config.apiVersion;
  // VersionPrefix adds the "v" itself, so "v1.24" and "1.24" must both be kept as "1.24";
  // otherwise the path would start with "/vv1.24".
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  return std::shared_ptr<Engine>(new Engine(std::move(t), config, std::move(version)));
}

// A non-empty fixedVersion switches negotiation off for good. It is copied into version_ rather
// than moved, so the emptiness test holds whichever member is initialised first.
Engine::Engine(std::unique_ptr<Transport> t, const EngineConfig& config, std::string fixedVersion)
    : transport_(std::move(t)),
      callTimeout_(config.callTimeout),
      buildTimeout_(config.buildTimeout),
      fixedVersion_(!fixedVersion.empty()),
      version_(fixedVersion) {}

// Defined here because transport_ is a unique_ptr to Transport, and destroying it needs the
// complete type that only this file has.
Engine::~Engine() = default;

// Empty until a version is configured or negotiated. Returns a copy, since another thread may be
// storing the version once the lock is released.
std::string Engine::APIVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Gives "/v" and the version, pinging first when none is known. A failed ping stores nothing, so
// the next versioned call tries again.
Result<std::string> Engine::VersionPrefix(const Context& ctx, const Request& req) {
  {
    std::lock_guard lock(mu_);
    if (fixedVersion_ || !version_.empty()) return "/v" + version_;
  }
  // Negotiation pings outside the lock: callers racing here each ping once, the first answer
  // sticks, and nobody waits behind another caller's stuck request.
  auto r = Do(ctx, Request::Ping(req.deadline));
  // The ping takes over the request's deadline, so both share one budget. A request without a
  // deadline gets the normal call limit for its ping, even when the request itself is a long one.
  if (!r) return Fail(r.error());
  std::lock_guard lock(mu_);
  // Checked again under the lock: another caller may have stored its answer while this one was
  // pinging, and that answer is kept.
  if (version_.empty()) version_ = detail::NegotiatedVersion(r->apiVersion);
  return "/v" + version_;
}

// The entry for every request, including the negotiation ping: it adds the error metric around
// doRequest and changes nothing in the result.
Result<Engine::Response> Engine::Do(const Context& ctx, const Request& req) {
  auto r = doRequest(ctx, req);
  // "No such object" is how the spawner learns that something is absent, not a failure.
  if (!r && !r.error().Has(engineNotFound)) metrics().engineErrors.Inc();
  return r;
}

Status Engine::Send(const Context& ctx, const Request& req) {
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  return {};
}

// Runs one request from start to end on the calling thread, with a curl handle of its own.
Result<Engine::Response> Engine::doRequest(const Context& ctx, const Request& req) {
  std::string prefix;
  if (req.versioned) {
    auto p = VersionPrefix(ctx, req);
    if (!p) return Fail(p.error());
    prefix = std::move(*p);
  }
  // Computed after the version prefix because negotiation may have used up part of the deadline:
  // with 5 s allowed and a ping of 2 s, about 3 s are left for the transfer.
  auto limit = timeLimit(req);
  if (!limit) return Fail(limit.error());
  // An ended context stops the request before anything is sent; during the transfer onCancelCheck
  // does the same.
  if (ctx.Done()) return Fail(Error("context canceled"));

  Transfer t(req.readLimit);
  if (!t.easy) return Fail(Error("cannot create a curl handle"));
  t.limit = *limit;
  // The callbacks hold references to t and ctx, which is sound because Perform returns before
  // either goes away. Append's result goes back to curl: refusing bytes ends the transfer with
  // CURLE_WRITE_ERROR, which answer reads together with the overflow flag.
  t.easy.onBody = [&t](std::string_view bytes) { return t.body.Append(bytes); };
  t.easy.onHeader = [&t](std::string_view line) { readAPIVersion(line, t.apiVersion); };
  t.easy.onCancelCheck = [&ctx] { return ctx.Done(); };
  t.easy.SetLimits({.total = t.limit});
  // Kept in a local until Perform is done, because libcurl stores only the pointer to the header
  // list.
  curl::HeaderList headers =
      transport_->SetUp(t.easy, req, transport_->baseURL + prefix + req.path);
  t.rc = t.easy.Perform();
  return answer(ctx, req, t);
}

// An explicit deadline wins over both configured limits, also for a long request. One that has
// already passed fails here, before a handle is made.
Result<std::chrono::milliseconds> Engine::timeLimit(const Request& req) const {
  if (req.deadline) {
    auto left = curl::TimeLeft(*req.deadline);
    if (!left) return Fail(Error("context deadline exceeded"));
    return *left;
  }
  return req.long_ ? buildTimeout_ : callTimeout_;
}

curl::HeaderList Engine::Transport::SetUp(curl::Easy& easy, const Request& req,
                                          const std::string& url) const {
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // With a socket path curl dials the socket and uses the URL only for the scheme, the Host header
  // and the path.
  if (!socketPath.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath.c_str());
  if (tls) {
    if (!cert.empty()) {
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
      setBlob(c, CURLOPT_SSLCERT_BLOB, cert);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
      setBlob(c, CURLOPT_SSLKEY_BLOB, key);
    }
    // Verification checks the Engine's certificate against ca.pem and, with VERIFYHOST at 2, its
    // name against the host in the URL.
    if (verify) {
      setBlob(c, CURLOPT_CAINFO_BLOB, ca);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      // Both checks are on by default in libcurl, so leaving them out has to be said explicitly.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }

  std::string_view method = req.method;
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size must be given: a tar body holds zero bytes and a string_view need not end in one,
    // so libcurl could not find the end by itself. POSTFIELDS keeps the pointer without copying.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  } else if (method != "GET") {
    // Covers DELETE. The request goes out like a GET under another method name, and req.body is
    // not sent.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method);
  }
  curl_slist* headers = nullptr;
  // A large build context must not wait for "100 Continue" that some peers never send.
  headers = curl_slist_append(headers, "Expect:");
  if (req.contentType) {
    headers = curl_slist_append(headers, fmt::format("Content-Type: {}", req.contentType).c_str());
  }
  // Takes ownership of the finished list, so it is freed on every way out; the raw pointer given
  // to curl below stays valid while the returned owner lives.
  curl::HeaderList headerList(headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  return headerList;
}

// Adds the permission hint only for EACCES on a unix socket; a stopped daemon or a missing socket
// gives the plain message.
Error Engine::Transport::ConnectFailed(const curl::Easy& easy) const {
  long osErrno = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
  std::string msg = fmt::format(
      "Cannot connect to the Docker daemon at {}. Is the docker daemon running?", hostText);
  if (osErrno == EACCES && !socketPath.empty()) {
    // The Engine runs, but its socket refuses this user: say so, and what fixes it.
    msg += fmt::format(
        " (permission denied: the daemon's user, uid {} gid {}, may not open {}; give it the "
        "socket's group, e.g. --group-add $(stat -c %g {}) or group_add in compose, or run "
        "the daemon as root)",
        ::getuid(), ::getgid(), socketPath, socketPath);
  }
  return Error(std::move(msg));
}

// Judges a finished transfer. The order matters: the time limit first, then other curl errors, and
// last the HTTP status, which counts only when the transfer itself is acceptable.
Result<Engine::Response> Engine::answer(const Context& ctx, const Request& req, Transfer& t) const {
  const CURLcode rc = t.rc;
  const long status = t.easy.ResponseCode();
  // 3xx counts as success because the Engine answers 304 when a container to start is already
  // running or one to stop has already stopped.
  const bool success = status >= 200 && status < 400;

  // A build cut off by its time limit did not finish, whatever it printed so far.
  if (rc == CURLE_OPERATION_TIMEDOUT && t.limit.count() > 0) {
    if (req.deadline) return Fail(Error("context deadline exceeded"));
    auto limit = req.long_ ? buildTimeout_ : callTimeout_;
    // Whole seconds are shown as seconds: 30000 ms reads "30s", while 1500 ms reads "1500ms". The
    // message also names the setting that raises the limit.
    std::string text = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                 : fmt::format("{}ms", limit.count());
    return Failf("no answer from the Docker daemon within {} ({})", text,
                 req.long_ ? "VELK_BUILD_TIMEOUT" : "VELK_ENGINE_TIMEOUT");
  }
  // For streamed output with a success status, a curl error other than the time limit is passed
  // over and the text gathered so far becomes the answer.
  if (rc != CURLE_OK && !(req.streamOutput && success)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(Error("context canceled"));
    // This branch is empty on purpose: it falls through to the status check below. Cut JSON no
    // longer parses, so EngineErrorMessage then shows the raw text.
    if (rc == CURLE_WRITE_ERROR && t.body.overflow && status != 0 && !success) {
      // An error answer cut at the limit still says what went wrong.
    } else if (rc == CURLE_WRITE_ERROR && t.body.overflow) {
      return Failf("answer of the Docker daemon exceeds {} bytes", req.readLimit);
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      return Fail(transport_->ConnectFailed(t.easy));
    } else {
      return Failf("request to the Docker daemon at {} failed: {}", transport_->hostText,
                   trimAscii(t.easy.ErrorText(rc)));
    }
  }
  if (!success) {
    std::string msg = detail::EngineErrorMessage(status, t.body.data);
    // Only 404 gets the kind; every other refusal, such as a 409 conflict, is a plain error with
    // the Engine's message.
    if (status == 404) return Fail(Error::OfKind(engineNotFound, std::move(msg)));
    return Fail(Error(std::move(msg)));
  }
  return Response{status, std::move(t.body.data), std::move(t.apiVersion)};
}

namespace {

Result<bj::value> parseAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return Failf("invalid answer from the Docker daemon: {}", v.error());
  return v;
}

}  // namespace

// Counts the local images that match reference; 0 means that there is none, which is not an error.
// The filter sent is {"reference":{"<reference>":true}}, escaped as one query value.
Result<size_t> Engine::ImageCount(const Context& ctx, std::string_view reference) {
  json::Writer filters;
  filters.BeginObject().Key("reference").BeginObject().Member(reference, true).EndObject();
  filters.EndObject();
  Request req;
  req.path = "/images/json?filters=" + detail::EscapeComponent(filters.str());
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  auto v = parseAnswer(r->body);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail(Error("invalid answer from the Docker daemon: not a list"));
  return v->as_array().size();
}

// Sends the tar as the build context and gives back the Engine's output. Success means only that
// the Engine accepted the build: a failing step is reported inside the output, after the 200
// status, so the caller must read it.
Result<std::string> Engine::ImageBuild(const Context& ctx, std::string_view tarBody,
                                       std::string_view tag, std::string_view dockerfile,
                                       size_t readLimit) {
  Request req;
  req.method = "POST";
  req.path = "/build?t=" + detail::EscapeComponent(tag) +
             "&dockerfile=" + detail::EscapeComponent(dockerfile);
  req.body = tarBody;
  req.contentType = "application/x-tar";
  req.readLimit = readLimit;
  req.streamOutput = true;
  req.long_ = true;
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  return std::move(r->body);
}

// Success means that the volume exists; its details are dropped. An absent volume gives an error
// of kind engineNotFound.
Status Engine::VolumeInspect(const Context& ctx, std::string_view name) {
  return Send(ctx, {.path = "/volumes/" + detail::EscapeComponent(name)});
}

Status Engine::VolumeCreate(const Context& ctx, std::string_view name) {
  json::Writer w;
  w.BeginObject().Member("Name", name).EndObject();
  return Send(ctx, {.method = "POST",
                    .path = "/volumes/create",
                    .body = w.str(),
                    .contentType = "application/json"});
}

Status Engine::VolumeRemove(const Context& ctx, std::string_view name) {
  return Send(ctx, {.method = "DELETE", .path = "/volumes/" + detail::EscapeComponent(name)});
}

// Creates the container without starting it and gives its Id. Fields left empty or 0 in spec are
// not sent at all, so the image's or the Engine's defaults apply.
Result<std::string> Engine::ContainerCreate(const Context& ctx, std::string_view name,
                                            const ContainerSpec& spec) {
  json::Writer w;
  // Leaves out an empty list instead of sending []: without "Cmd", for instance, the image's own
  // command runs.
  auto strings = [&w](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& s : list)
      w.String(s);
    w.EndArray();
  };
  w.BeginObject().Member("Image", spec.Image);
  strings("Env", spec.Env);
  if (!spec.Labels.empty()) {
    w.Key("Labels").BeginObject();
    for (const auto& [k, v] : spec.Labels)
      w.Member(k, v);
    w.EndObject();
  }
  strings("Cmd", spec.Cmd);
  // HostConfig is written only when at least one of its members will be, so a spec without any
  // sends no empty object.
  if (!spec.Binds.empty() || !spec.NetworkMode.empty() || spec.Memory || spec.NanoCpus ||
      spec.PidsLimit) {
    w.Key("HostConfig").BeginObject();
    strings("Binds", spec.Binds);
    if (!spec.NetworkMode.empty()) w.Member("NetworkMode", spec.NetworkMode);
    if (spec.Memory) w.Member("Memory", spec.Memory);
    if (spec.NanoCpus) w.Member("NanoCpus", spec.NanoCpus);
    if (spec.PidsLimit) w.Member("PidsLimit", spec.PidsLimit);
    w.EndObject();
  }
  w.EndObject();

  Request req;
  req.method = "POST";
  req.path = "/containers/create?name=" + detail::EscapeComponent(name);
  req.body = w.str();
  req.contentType = "application/json";
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  auto v = parseAnswer(r->body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("invalid answer from the Docker daemon: not an object"));
  return json::StringOr(v->as_object(), "Id");
}

Status Engine::ContainerStart(const Context& ctx, std::string_view id) {
  return Send(ctx, {.method = "POST", .path = containerPath(id, "/start")});
}

// Blocks until the container is not running, under the long limit. The condition also holds for a
// container that was never started, so ContainerStart must come first or the wait ends at once.
Result<WaitResult> Engine::ContainerWait(const Context& ctx, std::string_view id) {
  Request req{.method = "POST",
              .path = containerPath(id, "/wait?condition=not-running"),
              .long_ = true};  // answers when the container's work is done
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  auto v = parseAnswer(r->body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("invalid answer from the Docker daemon: not an object"));
  const bj::object& o = v->as_object();
  WaitResult w;
  w.StatusCode = json::Int64Or(o, "StatusCode");
  // The Engine's own trouble with waiting, separate from the exit code; null or absent leaves
  // w.Error untouched.
  if (auto* e = o.if_contains("Error"); e && e->is_object()) {
    w.Error = json::StringOr(e->as_object(), "Message");
  }
  return w;
}

// The deadline runs from this call and covers a negotiation ping too. The Engine gives the
// container time to exit before killing it, so a deadline shorter than that grace can pass while
// the stop is still under way.
Status Engine::ContainerStop(const Context& ctx, std::string_view id,
                             std::chrono::milliseconds deadline) {
  return Send(
      ctx,
      {.method = "POST", .path = containerPath(id, "/stop"), .deadline = Clock::now() + deadline});
}

Status Engine::Ping(const Context& ctx, std::chrono::milliseconds deadline) {
  return Send(ctx, Request::Ping(Clock::now() + deadline));
}

// Lists containers that carry label, whatever its value, and reads that value back from the same
// key. label must therefore be a bare key, not "key=value".
Result<std::vector<ContainerSummary>> Engine::ContainerList(
    const Context& ctx, std::string_view label, std::optional<std::chrono::milliseconds> deadline) {
  json::Writer filters;
  filters.BeginObject().Key("label").BeginArray().String(label).EndArray().EndObject();
  Request req;
  // Without all=1 the Engine lists only running containers, and stopped ones would look as if they
  // did not exist.
  req.path = "/containers/json?all=1&filters=" + detail::EscapeComponent(filters.str());
  if (deadline) req.deadline = Clock::now() + *deadline;
  auto r = Do(ctx, req);
  if (!r) return Fail(r.error());
  auto v = parseAnswer(r->body);
  if (!v) return Fail(v.error());
  if (!v->is_array()) return Fail(Error("invalid answer from the Docker daemon: not a list"));
  std::vector<ContainerSummary> out;
  for (const auto& item : v->as_array()) {
    // One odd entry does not fail the list: anything that is not an object is skipped, as is an
    // entry with an empty Id below.
    if (!item.is_object()) continue;
    const bj::object& o = item.as_object();
    ContainerSummary c;
    c.Id = json::StringOr(o, "Id");
    if (auto* names = o.if_contains("Names"); names && names->is_array()) {
      for (const auto& n : names->as_array()) {
        if (!n.is_string()) continue;
        std::string_view name = n.as_string();
        // The Engine reports names with a leading "/", so "/velk-agent-x" becomes "velk-agent-x",
        // the form used when creating. The first string in the list is taken.
        if (name.starts_with('/')) name.remove_prefix(1);
        c.Name = std::string(name);
        break;
      }
    }
    c.State = json::StringOr(o, "State");
    if (auto* labels = o.if_contains("Labels"); labels && labels->is_object()) {
      c.Label = json::StringOr(labels->as_object(), label);
    }
    if (!c.Id.empty()) out.push_back(std::move(c));
  }
  return out;
}

// force=1 makes the Engine kill a running container first, so no ContainerStop is needed before.
Status Engine::ContainerRemove(const Context& ctx, std::string_view id) {
  return Send(ctx, {.method = "DELETE", .path = containerPath(id, "?force=1")});
}

namespace detail {

Result<EngineHost> ParseEngineHost(std::string_view host) {
  size_t sep = host.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Failf("unable to parse docker host `{}`", host);
  }
  std::string_view proto = host.substr(0, sep);
  std::string_view addr = host.substr(sep + 3);
  EngineHost h;
  if (proto == "unix") {
    if (addr.empty()) return Failf("unable to parse docker host `{}`", host);
    h.isUnix = true;
    h.socketPath = std::string(addr);
    return h;
  }
  if (proto != "tcp") return Failf("unsupported protocol `{}` in docker host `{}`", proto, host);
  std::string text = "tcp://" + std::string(addr);
  auto u = boost::urls::parse_uri(text);
  if (!u) return Failf("unable to parse docker host `{}`: {}", host, u.error().message());
  if (u->encoded_host().empty()) return Failf("unable to parse docker host `{}`: no host", host);
  // The encoded form keeps the brackets of an IPv6 address, which New needs when it puts ":" and
  // the port behind it.
  h.host = std::string(u->encoded_host());
  h.port = std::string(u->port());
  // At most five digits, so std::stoi below cannot overflow; the order of the test matters, as
  // digits is checked before the conversion. A bare "host:" has a port that is empty and is
  // refused, while no colon at all leaves the choice to New.
  bool digits = !h.port.empty() && h.port.size() <= 5 &&
                h.port.find_first_not_of("0123456789") == std::string::npos;
  if (u->has_port() && (!digits || std::stoi(h.port) > 65535)) {
    return Failf("unable to parse docker host `{}`: invalid port", host);
  }
  std::string path(u->encoded_path());
  // Request paths begin with "/", so a trailing one here would double it: "/x/" becomes "/x" and
  // "/" becomes empty.
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  h.basePath = path;
  return h;
}

// Compares part by part as numbers, giving -1, 0 or 1. "1.9" is below "1.24" because 9 < 24,
// though as text it would sort above; missing parts count as 0, so "1.24" equals "1.24.0".
int CompareVersions(std::string_view a, std::string_view b) {
  // Cuts the first part off s and gives its number. Reading stops at the first non-digit, so
  // "24-rc" counts as 24 and an empty part as 0.
  auto next = [](std::string_view& s) -> long long {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    long long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
      if (n > 1'000'000'000) break;  // nonsense; keeps the arithmetic defined
    }
    return n;
  };
  while (!a.empty() || !b.empty()) {
    long long x = next(a), y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Picks the lower of the Engine's version and maxAPIVersion, so neither side is asked for an API
// it does not know. An answer without the header counts as oldestAPIVersion.
std::string NegotiatedVersion(std::string_view apiVersion) {
  std::string_view v = apiVersion.empty() ? oldestAPIVersion : apiVersion;
  return std::string(CompareVersions(v, maxAPIVersion) < 0 ? v : maxAPIVersion);
}

// Percent-encodes everything but the unreserved characters, byte by byte. "a/b" becomes "a%2Fb",
// so a name cannot add a path segment or a query parameter.
std::string EscapeComponent(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char matters: bytes of 0x80 and up would be negative as a signed char and index
  // outside hex. For "/" (0x2F) the two digits are hex[2] and hex[15], giving "2F".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Prefers the "message" member of a JSON object, falls back to the trimmed body for anything else,
// and names the status when both leave nothing to show.
std::string EngineErrorMessage(long status, std::string_view body) {
  std::string message;
  if (auto v = json::Parse(body); v && v->is_object()) {
    message = json::StringOr(v->as_object(), "message");
  } else {
    message = std::string(trimAscii(body));
  }
  if (message.empty()) message = fmt::format("request returned status {}", status);
  return "Error response from daemon: " + message;
}

}  // namespace detail

}  // namespace velk
