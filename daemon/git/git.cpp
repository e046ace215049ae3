/*
 * Serves git's smart HTTP protocol for the repository copies of sessions by running git
 * http-backend once per request. Serve parses the path, checks that the token belongs to the
 * session named there, looks up the session's copy and starts the process with an environment that
 * limits what it may read and write. It then feeds the request body, reads the CGI header and
 * streams the rest as the reply. A BackendRun shared by Serve, the stream and the blocking calls
 * holds the process; a timer kills it at the time limit. Calls that may block go to the blocking
 * pool.
 */
#include <signal.h>

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/blocking.h"
#include "common/encoding.h"
#include "common/env.h"
#include "common/log.h"
#include "common/path.h"
#include "common/process.h"
#include "common/text.h"
#include "common/token.h"
#include "git/git_testing.h"

namespace velk {

namespace asio = boost::asio;

namespace detail {

namespace {

// The percent sign is not in the set, so a path with escapes is refused instead of decoded.
bool repoPathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// "group/project" as a spawn accepts it, without the segments "." and "..".
bool validRepo(std::string_view repo) {
  size_t segments = 0;
  bool ok = true;
  // The callback cannot end the walk, so ok stays false once a segment fails. "group/project" has
  // two segments and passes; "group" has one, and "group//project" has an empty one, so both are
  // refused.
  ForEachPart(repo, '/', [&](std::string_view seg) {
    ++segments;
    if (seg.empty() || seg == "." || seg == "..") ok = false;
    for (char c : seg)
      ok = ok && repoPathChar(c);
  });
  return ok && segments >= 2;
}

bool validSessionID(std::string_view id) {
  // The limit is the one tokens put on a session identifier: no token could name a longer one.
  if (id.empty() || id.size() > maxTokenSessionID) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// Header values handed on to http-backend: printable ASCII only, so that nothing can end the
// variable or smuggle a control character into git.
bool printable(std::string_view v) {
  // Read as unsigned char, so that bytes from 0x80 up compare as large values and are refused, not
  // as negative ones.
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

const Error& errNotGitRoute() {
  static const Error e = Error::Sentinel("not a repository of a session");
  return e;
}

}  // namespace

// Splits a raw path into session, repository and operation. After the prefix,
// "s1/group/project.git/info/refs" gives session "s1", repository "group/project" and operation
// "info/refs". Whatever does not fit gets the same error, except a GET of info/refs without a
// known service, which is told about the protocol.
Result<GitRequest> ParseGitRequest(std::string_view method, std::string_view rawPath,
                                   std::string_view rawQuery) {
  if (!rawPath.starts_with(GitRoute::routePrefix)) return Fail(errNotGitRoute());
  std::string_view rest = rawPath.substr(GitRoute::routePrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(errNotGitRoute());
  GitRequest req{.sessionID = std::string(rest.substr(0, slash))};
  rest.remove_prefix(slash + 1);
  // The first ".git/" ends the repository, so a repository whose inner segment ends in ".git"
  // cannot be addressed. The 5 below is the length of this marker.
  size_t git = rest.find(".git/");
  if (git == std::string_view::npos) return Fail(errNotGitRoute());
  req.repo = std::string(rest.substr(0, git));
  std::string_view what = rest.substr(git + 5);
  if (!validSessionID(req.sessionID) || !validRepo(req.repo)) return Fail(errNotGitRoute());
  constexpr std::string_view upload = "git-upload-pack", receive = "git-receive-pack";
  if (what == "info/refs" && method == "GET") {
    std::string_view service;
    // The query has to match as a whole; a further parameter leaves service empty and is refused.
    if (rawQuery == "service=git-upload-pack") service = upload;
    if (rawQuery == "service=git-receive-pack") service = receive;
    if (service.empty()) {
      return Failf("this git server speaks the smart protocol only (git 1.6.6 or later)");
    }
    req.service = std::string(service);
    req.advertisement = true;
    return req;
  }
  // The operation is taken as the service only after it equals one of the two names, so
  // req.service never holds other text from the client.
  if ((what == upload || what == receive) && method == "POST") {
    req.service = std::string(what);
    return req;
  }
  return Fail(errNotGitRoute());
}

// Gives the token from a Bearer header or the password from a Basic one, and nothing for other
// schemes or text that does not decode. It only extracts; Serve decides whose token it is.
std::optional<std::string> PresentedToken(std::string_view authorization) {
  authorization = TrimSpace(authorization);
  auto scheme = [&](std::string_view name) {
    // The size test comes first, so the character after the name exists when it is read. The space
    // is required: "Bearerx" is not taken as "Bearer".
    return authorization.size() > name.size() &&
           EqualsIgnoreCase(authorization.substr(0, name.size()), name) &&
           authorization[name.size()] == ' ';
  };
  if (scheme("Bearer")) return std::string(TrimSpace(authorization.substr(7)));
  if (!scheme("Basic")) return std::nullopt;
  auto decoded = base64Decode(TrimSpace(authorization.substr(6)));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The user name before the first colon is ignored, and later colons belong to the password:
  // "any:a:b" gives "a:b".
  return decoded->substr(colon + 1);
}

// Reads the CGI header that http-backend writes before its reply. Without a Status line the status
// stays at BackendHead's default. One malformed line makes the whole header an error, since the
// return inside the callback ends only that line's turn and bad makes the later lines pass unread.
Result<BackendHead> ParseBackendHead(std::string_view head) {
  BackendHead out;
  bool bad = false;
  ForEachPart(head, '\n', [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || bad) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      bad = true;
      return;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Status")) {
      int code = 0;
      // Builds the number from up to three digits: "404 Not Found" goes 4, 40, 404 and has a space
      // next. "20" stops at 20 and falls below 200, and "2000" has a digit where the space
      // belongs; both are refused.
      for (size_t i = 0; i < 3 && i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') {
          bad = true;
          return;
        }
        code = code * 10 + (value[i] - '0');
      }
      if (code < 200 || code > 599 || (value.size() > 3 && value[3] != ' ')) {
        bad = true;
        return;
      }
      out.status = code;
      return;
    }
    // Only these four fields reach the client, spelled as here. Others, and values with
    // unprintable bytes, are dropped without making the header bad.
    for (std::string_view keep : {"Content-Type", "Cache-Control", "Expires", "Pragma"}) {
      if (EqualsIgnoreCase(name, keep) && printable(value)) {
        out.fields.emplace_back(std::string(keep), std::string(value));
      }
    }
  });
  if (bad) return Failf("git http-backend sent a malformed header");
  return out;
}

// Builds the CGI variables and the git configuration of one run. The directory comes from the
// session's copy, not from the request's path, so the client's text does not choose what git
// opens.
std::vector<std::pair<std::string, std::string>> BackendEnv(const GitRequest& req,
                                                            const SessionCopy& copy,
                                                            std::string_view method,
                                                            const http::Request& r,
                                                            uint64_t maxPushBytes) {
  std::string dir = copy.dir;
  // Trailing slashes would leave the name below empty. "/data/s1/" becomes "/data/s1", so name is
  // "s1" and PATH_INFO starts with "/s1"; the size test keeps "/" itself.
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  std::string root = DirOf(dir);
  std::string name = dir.substr(dir.rfind('/') + 1);
  // Cuts the port at the last colon, so the colons within an IPv6 address stay.
  std::string addr = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
  std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_PROJECT_ROOT", root},
      {"PATH_INFO", "/" + name + (req.advertisement ? "/info/refs" : "/" + req.service)},
      {"REQUEST_METHOD", std::string(method)},
      {"QUERY_STRING", req.advertisement ? "service=" + req.service : ""},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"REMOTE_USER", "velk-session-" + copy.branch.substr(copy.branch.find('/') + 1)},
      {"REMOTE_ADDR", addr},
      // Only the configuration below, and the copy's own, which the daemon wrote.
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  // A header that is absent and one that has unprintable bytes both give an empty string, and the
  // variable is then not set at all.
  auto header = [&](std::string_view field) -> std::string {
    auto v = r.header.Get(field);
    return v && printable(*v) ? std::string(*v) : std::string();
  };
  if (std::string type = header("Content-Type"); !type.empty())
    env.emplace_back("CONTENT_TYPE", type);
  // Without a length (a chunked body) http-backend reads to the end of its input.
  if (std::string length = header("Content-Length"); !length.empty()) {
    env.emplace_back("CONTENT_LENGTH", length);
  }
  if (std::string enc = header("Content-Encoding"); !enc.empty()) {
    env.emplace_back("HTTP_CONTENT_ENCODING", enc);
  }
  if (std::string proto = header("Git-Protocol"); !proto.empty()) {
    env.emplace_back("GIT_PROTOCOL", proto);
  }
  // The rules of the session, as configuration of this run: it comes after the repository's
  // own, so it wins, and for hideRefs the last entry that matches decides.
  const std::vector<std::pair<std::string, std::string>> config = {
      {"http.getanyfile", "false"},
      {"http.uploadpack", "true"},
      {"http.receivepack", "true"},
      {"core.hooksPath", "/dev/null"},
      {"uploadpack.hideRefs", "refs"},
      {"uploadpack.hideRefs", "!refs/heads"},
      {"uploadpack.hideRefs", "!refs/tags"},
      {"receive.hideRefs", "refs"},
      {"receive.hideRefs", "!refs/heads/" + copy.branch},
      {"receive.denyDeletes", "true"},
      {"receive.maxInputSize", std::to_string(maxPushBytes)},
      {"receive.fsckObjects", "true"},
      {"receive.advertisePushOptions", "false"},
      // A gc that receive-pack starts in the background would outlive the request's group.
      {"receive.autogc", "false"},
      {"gc.auto", "0"},
  };
  // git reads the pairs numbered from 0 up to one below this count: the 15 entries above become
  // KEY_0 to KEY_14. Taking the count from the vector keeps both in step when an entry is added.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
  }
  return env;
}

}  // namespace detail

namespace {

// One http-backend run. Its process is reaped on the blocking pool whoever drops the last
// reference: waiting for a child may block, never on an I/O thread.
struct BackendRun {
  BackendRun(asio::any_io_executor ex, std::string sessionID, std::string service)
      : deadline(ex), sessionID(std::move(sessionID)), service(std::move(service)) {}
  ~BackendRun() {
    if (proc) {
      // The handler's body is empty; its work is to own the process, which is destroyed along with
      // the handler on a pool thread.
      asio::post(BlockingPool(), [p = std::make_shared<Process>(std::move(*proc))] {});
    }
  }

  std::optional<Process> proc;  // set once started; used by one thread at a time
  asio::steady_timer deadline;  // on the connection's strand
  // Atomic, as the timer sets it on the connection's side while blocking calls on pool threads
  // read it.
  std::atomic<bool> timedOut{false};
  std::string sessionID, service;
  std::string pending;             // reply bytes read with the header
  std::atomic<bool> ended{false};  // the reply's end was read and the child reaped
  uint64_t fed = 0;                // request bytes handed to it
};

// Keeps the last 300 bytes, where the final error usually stands, and turns line breaks into
// spaces so that a log entry or reply stays on one line.
std::string shortTail(std::string text) {
  std::string_view t = TrimSpace(text);
  if (t.size() > 300) t = t.substr(t.size() - 300);
  std::string out(t);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The fields have to be set before WriteHeader, which sends the status with them.
void textReply(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace

GitRoute::GitRoute(GitRouteConfig cfg) : cfg_(std::move(cfg)) {}

// Derives the address a session clones from out of the one its agent connects to: the scheme goes
// from ws to http or from wss to https, and a path of "/base/agent/ws" becomes "/base" followed by
// the route prefix, the session and the repository. Returns nothing for text that is no URI or has
// another scheme.
std::optional<std::string> GitRoute::CloneURL(std::string_view agentURL, std::string_view sessionID,
                                              std::string_view repo) {
  auto parsed = boost::urls::parse_uri(agentURL);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (u.scheme() == "ws") {
    u.set_scheme("http");
  } else if (u.scheme() == "wss") {
    u.set_scheme("https");
  } else {
    return std::nullopt;
  }
  std::string path = u.path();
  constexpr std::string_view agentPath = "/agent/ws";
  if (path.ends_with(agentPath)) path.resize(path.size() - agentPath.size());
  // routePrefix brings its own leading slash, so one left here would double it.
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  u.set_path(fmt::format("{}{}{}/{}.git", path, routePrefix, sessionID, repo));
  // The query, fragment and user information belong to the agent's connection; dropping them keeps
  // credentials in that address out of the clone URL.
  u.remove_query();
  u.remove_fragment();
  u.remove_userinfo();
  return std::string(u.buffer());
}

// The checks run from cheap to costly and each ends the request with its own reply: path, token,
// session, copy, and only then a process. Once WriteHeader has sent git's status, an error can
// only break off the stream.
http::awaitable<void> GitRoute::Serve(http::ResponseWriter& w, http::Request& r) {
  auto req = detail::ParseGitRequest(r.method, r.rawPath, r.rawQuery);
  if (!req) {
    bool other = r.method != "GET" && r.method != "POST";
    if (other) w.header().Set("Allow", "GET, POST");
    textReply(w, other ? 405 : 404, "velk: " + req.error().message());
    co_return;
  }
  auto token = detail::PresentedToken(r.header.Get("Authorization").value_or(""));
  // The session comes from the token alone; the one in the path is compared with it further down.
  auto owner = token ? SessionOfToken(daemonToken(), *token) : std::nullopt;
  if (!owner) {
    // The daemon token gets a 403 with an explanation, because a 401 would make git ask for the
    // password again. The test for empty keeps an unset daemon token from equalling an empty
    // password, and the comparison takes constant time so that its duration tells nothing of the
    // token.
    bool daemon = token && !TrimSpace(daemonToken()).empty() &&
                  ConstantTimeEqual(TrimSpace(*token), TrimSpace(daemonToken()));
    if (daemon) {
      textReply(w, 403,
                "velk: the daemon token opens no session's repository; use the "
                "session's own token");
      co_return;
    }
    // git asks its credential helper for the password on this answer, and says the
    // authentication failed when the one it got is refused again.
    w.header().Set("WWW-Authenticate", "Basic realm=\"velk\"");
    textReply(w, 401,
              token ? "velk: that token is not a session's token"
                    : "velk: this repository needs its session's token as the password");
    co_return;
  }
  if (*owner != req->sessionID) {
    textReply(w, 403,
              fmt::format("velk: the token is for another session; session {} takes only "
                          "its own",
                          req->sessionID));
    co_return;
  }

  // Holds its own copies of the function and the identifier, since it runs on a pool thread.
  auto find = [f = cfg_.findCopy, id = req->sessionID] { return f(id); };
  auto found = co_await RunBlocking(std::move(find));
  if (!found) {
    Log("git: session {}: {}", req->sessionID, found.error());
    textReply(w, 500, "velk: " + found.error().message());
    co_return;
  }
  // The repository in the path must be the one the copy was made of; otherwise the session's only
  // copy would answer under any name.
  if (!*found || (*found)->repo != req->repo) {
    textReply(w, 404,
              fmt::format("velk: session {} has no copy of {} (it was not spawned with a "
                          "workspace of its own)",
                          req->sessionID, req->repo));
    co_return;
  }
  const SessionCopy copy = **found;
  const bool push = req->service == "git-receive-pack";

  auto run = std::make_shared<BackendRun>(co_await asio::this_coro::executor, req->sessionID,
                                          req->service);
  // A GET has no body, so only a POST gets an input pipe. Errors are kept apart from the output,
  // because the output is the reply itself and any text mixed in would corrupt it.
  Command cmd{.Args = {"git", "http-backend"},
              .Env = detail::BackendEnv(*req, copy, r.method, r, cfg_.maxPushBytes),
              .InputPipe = r.method == "POST",
              .SeparateErrors = true,
              .OwnProcessGroup = true};
  auto start = [cmd = std::move(cmd)] { return Process::Start(cmd); };
  auto started = co_await RunBlocking(std::move(start));
  if (!started) {
    Log("git: session {}: {}", req->sessionID, started.error());
    textReply(w, 500, "velk: cannot run git http-backend: " + started.error().message());
    co_return;
  }
  run->proc.emplace(std::move(*started));
  run->deadline.expires_after(cfg_.timeout);
  // Covers the whole run, from the body through the streamed reply. The timer holds only a weak
  // reference, so it does not keep a dropped run alive; destroying the run cancels the wait, which
  // then ends here with ec set. Once ended is set the child is reaped and must not be signalled.
  run->deadline.async_wait([weak = std::weak_ptr<BackendRun>(run)](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended) return;
    self->timedOut = true;
    (void)self->proc->Signal(SIGKILL);
  });
  auto limitText = [&] {
    return fmt::format("{} seconds (VELK_GIT_TIMEOUT)",
                       std::chrono::duration_cast<std::chrono::seconds>(cfg_.timeout).count());
  };

  if (r.method == "POST") {
    // receive.maxInputSize bounds the pack alone, but a push's body also carries the list of ref
    // updates before it, hence the extra allowance. With a limit of 1000 bytes for the pack, the
    // body may have 1000 plus maxPushCommandBytes.
    const uint64_t limit = push ? cfg_.maxPushBytes + maxPushCommandBytes : maxFetchRequestBytes;
    bool feeding = true;
    while (true) {
      auto part = co_await r.ReadBodyPart(limit);
      if (!part) {
        (void)run->proc->Signal(SIGKILL);
        // The kind of error is told by its text, so this string must stay equal to the one the
        // HTTP reader returns; any other text gets the 400.
        if (part.error().message() == "http: request body too large") {
          textReply(w, 413,
                    push ? fmt::format("velk: the push is larger than this daemon takes ({} bytes "
                                       "of pack, VELK_GIT_MAX_PUSH)",
                                       cfg_.maxPushBytes)
                         : fmt::format("velk: the request is larger than {} bytes",
                                       maxFetchRequestBytes));
        } else {
          textReply(w, 400, "velk: " + part.error().message());
        }
        co_return;
      }
      if (part->empty()) break;
      if (!feeding) continue;  // git stopped reading and has answered: the rest is dropped
      run->fed += part->size();
      auto write = [run, data = std::move(*part)] { return run->proc->Write(data); };
      // A failed write does not end the request: the loop goes on reading the body, and the reply
      // git has already written is still read below.
      if (!co_await RunBlocking(std::move(write))) feeding = false;
    }
    // Gives git the end of its input. After a body without a length it would otherwise wait for
    // more until the time limit.
    run->proc->CloseInput();
  }

  // The header, and whatever of the body came with it.
  auto readHead = [run]() -> Result<std::string> {
    std::string got;
    // Searches the whole text after each chunk, so an empty line split between two chunks is
    // found. Both forms of line end are accepted. The size is tested before a read, so the text
    // may pass the limit by one chunk.
    while (got.find("\r\n\r\n") == std::string::npos && got.find("\n\n") == std::string::npos) {
      if (got.size() > maxBackendHeadBytes) return Failf("its header is too long");
      auto chunk = run->proc->Read();
      if (!chunk) return Fail(chunk.error());
      if (chunk->empty()) return Failf("it ended without an answer");
      got += *chunk;
    }
    return got;
  };
  auto raw = co_await RunBlocking(std::move(readHead));
  if (!raw) {
    // The process is waited for before its error output is taken, so that the tail is complete.
    // timedOut then tells a kill by the timer (504) from a failure of git (502).
    auto reap = [run] {
      run->proc->Wait();
      return run->proc->ErrorTail();
    };
    std::string tail = co_await RunBlocking(std::move(reap));
    if (run->timedOut) {
      Log("git: session {}: {} stopped at its time limit", run->sessionID, run->service);
      textReply(w, 504, "velk: git took longer than " + limitText());
      co_return;
    }
    Log("git: session {}: http-backend: {}: {}", run->sessionID, raw.error(), shortTail(tail));
    textReply(w, 502, "velk: git http-backend failed: " + shortTail(tail));
    co_return;
  }
  size_t crlf = raw->find("\r\n\r\n"), lf = raw->find("\n\n");
  // The earlier of the two empty lines ends the header, so one inside the body is not mistaken for
  // it. For "Status: 200 OK\r\n\r\nPACK" crlf is 14 and lf is not found, so split is 14 and the
  // body starts at 18.
  size_t split = crlf != std::string::npos && (lf == std::string::npos || crlf < lf) ? crlf : lf;
  size_t bodyAt = split + (split == crlf ? 4 : 2);
  auto head = detail::ParseBackendHead(std::string_view(*raw).substr(0, split));
  if (!head) {
    textReply(w, 502, "velk: " + head.error().message());
    co_return;
  }
  run->pending = raw->substr(bodyAt);
  for (const auto& [k, v] : head->fields)
    w.header().Set(k, v);
  w.WriteHeader(head->status);

  // Only the POST of a push changes refs. The GET before it just lists them, so it gets an empty
  // function and calls nothing.
  auto onPush =
      push && !req->advertisement ? cfg_.onPush : std::function<void(const SessionCopy&)>();
  // Gives the reply piece by piece: first the bytes that came with the header, then each read, and
  // an empty string at the end. It outlives Serve's local variables, so it captures the run, the
  // copy and the callback by value.
  w.Stream([run, copy, onPush]() -> http::awaitable<Result<std::string>> {
    if (!run->pending.empty()) co_return std::exchange(run->pending, std::string());
    // A call after the end must not read from the reaped process again.
    if (run->ended) co_return std::string();
    auto read = [run] { return run->proc->Read(); };
    auto chunk = co_await RunBlocking(std::move(read));
    if (!chunk) co_return Fail(chunk.error());
    if (!chunk->empty()) co_return std::move(*chunk);
    // Runs on the pool once the output has ended. A run cut off by the timer returns an error, so
    // that a shortened reply does not pass for a whole one. A bad exit is only logged, as the
    // status has long been sent, and it skips onPush.
    auto finish = [run, copy, onPush]() -> Status {
      ExitStatus exit = run->proc->Wait();
      run->ended = true;
      if (run->timedOut) {
        Log("git: session {}: {} stopped at its time limit", run->sessionID, run->service);
        return Failf("git http-backend stopped at its time limit");
      }
      if (!exit.Success()) {
        Log("git: session {}: {}: {}: {}", run->sessionID, run->service, exit.String(),
            shortTail(run->proc->ErrorTail()));
      } else if (onPush) {
        Log("git: session {}: push of {} bytes handled", run->sessionID, run->fed);
        onPush(copy);
      }
      return {};
    };
    auto done = co_await RunBlocking(std::move(finish));
    // Done here and not in finish, because the timer belongs to the connection's strand and finish
    // runs on a pool thread.
    run->deadline.cancel();
    if (!done) co_return Fail(done.error());
    co_return std::string();
  });
}

}  // namespace velk
