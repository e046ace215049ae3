#include "checkout/checkout_testing.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/encoding.h"
#include "common/env.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/text.h"
#include "common/types.h"

namespace velk::detail {
namespace {

// The canonical clone URL and the canonical base it was made from.
struct URLs {
  std::string clone;
  std::string base;
  bool baseHasUserinfo = false;
};

Result<URLs> canonicalURLs(const std::string& baseURL, const std::string& repo) {
  std::string text = baseURL + "/" + repo + ".git";  // the views below point into it
  auto clone = boost::urls::parse_uri(text);
  // The URL's own text stays out of the message: a base URL may carry a password.
  if (!clone) return Failf("parse clone URL of {}: {}", repo, clone.error().message());
  auto base = boost::urls::parse_uri(baseURL);
  if (!base) return Failf("parse GitLab base URL: {}", base.error().message());
  boost::urls::url c(*clone), b(*base);
  c.normalize();
  b.normalize();
  return URLs{.clone = std::string(c.buffer()),
              .base = std::string(b.buffer()),
              .baseHasUserinfo = b.has_userinfo()};
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
}

std::string authorizationValue(const Credential& c) {
  return "Basic " + base64("oauth2:" + c.token);
}

// A checkout name must stay one directory entry inside reposDir.
bool plainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Reads git's configuration format; see gitConfigValue.
class ConfigParser {
 public:
  explicit ConfigParser(std::string_view text) : text_(text) {}

  // Calls entry(section, subsection, key, value) for every entry; false on a syntax error.
  template <class F>
  bool parse(F&& entry) {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || c == ';') {
        skipLine();
      } else if (c == '[') {
        if (!header()) return false;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        std::string key, value;
        if (!keyValue(key, value)) return false;
        entry(section_, subsection_, key, value);
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  // The next character, with "\r\n" read as "\n".
  char next() {
    char c = text_[pos_++];
    if (c == '\r' && !atEnd() && peek() == '\n') c = text_[pos_++];
    return c;
  }
  void skipLine() {
    while (!atEnd() && next() != '\n') {
    }
  }
  static char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

  bool header() {
    ++pos_;  // '['
    std::string name;
    while (!atEnd() && (nameChar(peek()) || peek() == '.'))
      name += lower(next());
    if (atEnd() || name.empty()) return false;
    subsection_.clear();
    if (peek() == ']') {
      ++pos_;
      // [section.sub], the old spelling, with the subsection folded to lower case.
      size_t dot = name.find('.');
      section_ = name.substr(0, dot);
      if (dot != std::string::npos) subsection_ = name.substr(dot + 1);
      return true;
    }
    section_ = name;
    while (!atEnd() && (peek() == ' ' || peek() == '\t'))
      ++pos_;
    if (atEnd() || next() != '"') return false;
    while (true) {
      if (atEnd()) return false;
      char c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        if (atEnd()) return false;
        c = next();
        if (c == '\n') return false;
      }
      subsection_ += c;
    }
    return !atEnd() && next() == ']';
  }

  bool keyValue(std::string& key, std::string& value) {
    while (!atEnd() && nameChar(peek()))
      key += lower(next());
    while (!atEnd() && (peek() == ' ' || peek() == '\t'))
      ++pos_;
    if (atEnd() || peek() == '\n' || peek() == '\r' || peek() == '#' || peek() == ';') {
      return true;  // a key alone: a boolean without a value, read as "" like `git config --get`
    }
    if (next() != '=') return false;
    return parseValue(value);
  }

  // As git reads a value: unquoted white space before it and at its end is dropped, inside it
  // each character of it counts as one blank; quotes keep white space and comment characters.
  bool parseValue(std::string& value) {
    bool quoted = false;
    size_t blanks = 0;
    while (!atEnd()) {
      char c = next();
      if (c == '\n') return !quoted;
      if (!quoted && (c == ' ' || c == '\t')) {
        if (!value.empty()) ++blanks;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) {
        skipLine();
        return true;
      }
      value.append(blanks, ' ');
      blanks = 0;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c == '\\') {
        if (atEnd()) return false;
        char e = next();
        switch (e) {
          case '\n':
            continue;  // the value goes on on the next line
          case 'n':
            e = '\n';
            break;
          case 't':
            e = '\t';
            break;
          case 'b':
            e = '\b';
            break;
          case '\\':
          case '"':
            break;
          default:
            return false;
        }
        c = e;
      }
      value += c;
    }
    return !quoted;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string section_, subsection_;
};

}  // namespace

std::optional<std::string> gitConfigValue(std::string_view text, std::string_view section,
                                          std::string_view subsection, std::string_view key) {
  std::optional<std::string> found;
  ConfigParser parser(text);
  bool ok = parser.parse([&](const std::string& sec, const std::string& sub, const std::string& k,
                             const std::string& value) {
    if (EqualsIgnoreCase(sec, section) && sub == subsection && EqualsIgnoreCase(k, key))
      found = value;
  });
  // git refuses a file it cannot read, and so do we.
  if (!ok) return std::nullopt;
  return found;
}

std::string checkoutDir(const CheckoutConfig& cfg, const std::string& name) {
  if (cfg.reposDir.empty()) return name;
  if (cfg.reposDir.back() == '/') return cfg.reposDir + name;
  return cfg.reposDir + "/" + name;
}

bool checkoutPresent(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makePrivateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    size_t end = dir.find_last_not_of('/');
    size_t slash = end == std::string::npos ? std::string::npos : dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", dir, ErrnoText(errno));
    }
    if (::stat(dir.c_str(), &st) != 0) return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  // Made by an older daemon, by hand, or under a lax umask.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return Failf("chmod {}: {}", dir, ErrnoText(errno));
  }
  return {};
}

Result<CloneURL> cloneURL(const CheckoutConfig& cfg, const std::string& repo) {
  auto urls = canonicalURLs(cfg.baseURL, repo);
  if (!urls) return Fail(urls.error());
  CloneURL out{.url = urls->clone};
  if (urls->baseHasUserinfo) return out;  // the operator's own credentials are in the URL
  std::string scope = urls->base;
  if (scope.empty() || scope.back() != '/') scope += '/';
  // Dot segments in the path could lead the URL out from under the base: no token there.
  if (!out.url.starts_with(scope)) return out;
  if (!cfg.readToken) return out;
  auto token = cfg.readToken();
  if (!token || !*token || (*token)->empty()) return out;
  out.credential = Credential{.scope = std::move(scope), .token = std::move(**token)};
  return out;
}

std::vector<std::pair<std::string, std::string>> gitEnv(
    const std::optional<Credential>& credential) {
  // A wrong or missing credential must fail the command at once, not wait for an answer
  // nobody gives: no terminal prompt, and an empty GIT_ASKPASS, which git takes as "no helper"
  // before it looks at core.askpass or SSH_ASKPASS.
  std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},
  };
  if (credential) {
    env.emplace_back("GIT_CONFIG_COUNT", "1");
    env.emplace_back("GIT_CONFIG_KEY_0", "http." + credential->scope + ".extraHeader");
    env.emplace_back("GIT_CONFIG_VALUE_0", "Authorization: " + authorizationValue(*credential));
  }
  return env;
}

Error gitFailure(const Error& run, std::string_view output,
                 const std::optional<Credential>& credential) {
  std::string text(output);
  if (credential) {
    // git does not print the header, but a trace variable in the daemon's environment or a
    // server's message could; scrub before cutting so no piece of it survives.
    replaceAll(text, base64("oauth2:" + credential->token), "[redacted]");
    replaceAll(text, credential->token, "[redacted]");
  }
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return run;
  if (trimmed.size() > maxGitOutput) trimmed = trimmed.substr(trimmed.size() - maxGitOutput);
  return Error::Wrap(run, fmt::format("{}: {}", run, trimmed));
}

namespace {

std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Kills a process group when a time limit passes before Disarm.
class Watchdog {
 public:
  Watchdog(Process& p, std::chrono::milliseconds limit)
      : thread_([this, &p, limit] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
          fired_ = true;
          (void)p.Signal(SIGKILL);
        }) {}
  ~Watchdog() { Disarm(); }
  // True when the limit had passed.
  bool Disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;  // guarded by mu_
  bool fired_ = false;     // guarded by mu_ until the thread is joined
  std::thread thread_;
};

}  // namespace

namespace {

// How a git command ended.
struct GitEnd {
  Status exit;
  bool timedOut = false;
  std::string errors;  // the tail of standard error, when the command kept it apart
};

// Runs git with args as cmd says, in a process group of its own so that the time limit reaches
// the helpers git starts (git-remote-http); hands each part of its output to take, which
// returns false to end the command there.
Result<GitEnd> runWatched(Command cmd, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout,
                          const std::function<bool(std::string&&)>& take) {
  cmd.OwnProcessGroup = true;
  cmd.Args.reserve(args.size() + 1);
  cmd.Args.push_back("git");
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  auto p = Process::Start(cmd);
  if (!p) return Fail(p.error());
  std::optional<Watchdog> watchdog;
  try {
    watchdog.emplace(*p, timeout);
  } catch (const std::system_error& e) {
    // No thread to spare: the child is killed with p; the job ends with this error.
    return Failf("git: cannot watch its time limit: {}", e.what());
  }
  while (true) {
    auto chunk = p->Read();
    if (!chunk || chunk->empty()) break;
    if (!take(std::move(*chunk))) {
      (void)p->Signal(SIGKILL);
      break;
    }
  }
  GitEnd end;
  end.timedOut = watchdog->Disarm();
  end.exit = p->Wait().AsStatus();
  end.errors = p->ErrorTail();
  return end;
}

Error timedOutError(std::chrono::milliseconds timeout) {
  return Error(fmt::format("timed out after {} (VELK_GIT_TIMEOUT)", limitText(timeout)));
}

}  // namespace

Status gitRun(const std::string& dir, const std::vector<std::string>& args,
              const std::optional<Credential>& credential, std::chrono::milliseconds timeout) {
  std::string output;
  auto keep = [&](std::string&& chunk) {
    output += chunk;
    if (output.size() > 2 * maxGitOutputHeld) output.erase(0, output.size() - maxGitOutputHeld);
    return true;
  };
  auto end = runWatched({.Dir = dir, .Env = gitEnv(credential), .Stdin = std::string()}, args,
                        timeout, keep);
  if (!end) return Fail(end.error());
  if (end->timedOut) return Fail(gitFailure(timedOutError(timeout), output, credential));
  if (!end->exit) return Fail(gitFailure(end->exit.error(), output, credential));
  return {};
}

Result<std::string> gitCapture(const std::string& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, size_t limit,
                               std::optional<std::string> input) {
  std::string output;
  bool tooLong = false;
  auto keep = [&](std::string&& chunk) {
    tooLong = output.size() + chunk.size() > limit;
    if (!tooLong) output += chunk;
    return !tooLong;
  };
  auto end = runWatched({.Dir = dir,
                         .Env = gitEnv(std::nullopt),
                         .Stdin = input ? std::move(input) : std::string(),
                         .SeparateErrors = true},
                        args, timeout, keep);
  if (!end) return Fail(end.error());
  if (tooLong) return Failf("git output exceeds {} bytes", limit);
  if (end->timedOut) return Fail(gitFailure(timedOutError(timeout), end->errors, std::nullopt));
  if (!end->exit) return Fail(gitFailure(end->exit.error(), end->errors, std::nullopt));
  return output;
}

Status cloneOrUpdate(const CheckoutConfig& cfg, const std::string& repo, const std::string& branch,
                     const std::string& name) {
  if (!plainFileName(name)) return Failf("invalid checkout name {:?}", name);
  std::string dir = checkoutDir(cfg, name);
  auto url = cloneURL(cfg, repo);
  if (!url) return Fail(url.error());

  if (auto made = makePrivateDir(cfg.reposDir); !made) return made;
  if (checkoutPresent(dir)) {
    auto st = gitRun(dir, {"pull", "--ff-only"}, url->credential, cfg.gitTimeout);
    if (!st) return Fail(Error::Prefix(fmt::format("git pull {}", repo), st.error()));
    return {};
  }
  std::vector<std::string> args = {"clone"};
  if (!branch.empty()) {
    args.push_back("--branch");
    args.push_back(branch);
  }
  args.insert(args.end(), {"--", url->url, dir});
  struct stat before;
  bool existed = ::lstat(dir.c_str(), &before) == 0;
  auto st = gitRun("", args, url->credential, cfg.gitTimeout);
  if (!st) {
    // git removes what it made when it fails, but not when it is killed at its time limit: a
    // partial checkout left there would count as present, and every later job would pull it.
    if (!existed) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    return Fail(Error::Prefix(fmt::format("git clone {}", repo), st.error()));
  }
  return {};
}

// ---- RepoNamer ----

std::string RepoNamer::alternateName(const std::string& repo) {
  return fmt::format("{}-{:08x}", Slug(repo), fnv1a(repo));
}

std::optional<bool> RepoNamer::checkoutBelongsTo(const std::string& name,
                                                 const std::string& repo) const {
  std::string dir = checkoutDir(cfg_, name);
  if (!checkoutPresent(dir)) return std::nullopt;
  std::ifstream in(dir + "/.git/config", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto recorded = gitConfigValue(text.str(), "remote", "origin", "url");
  if (!recorded) return std::nullopt;

  auto ours = canonicalURLs(cfg_.baseURL, repo);
  if (ours && *recorded == ours->clone) return true;
  // The same path under another base URL (the server moved) is still this repository.
  auto parsed = boost::urls::parse_uri(*recorded);
  if (!parsed) return false;
  std::string path = parsed->path();
  return path.ends_with("/" + repo + ".git");
}

bool RepoNamer::takenByOther(const std::string& name, const std::string& repo) const {
  auto held = holderOf_.find(name);
  if (held != holderOf_.end()) return held->second != repo;
  return checkoutBelongsTo(name, repo) == false;
}

Result<std::string> RepoNamer::Name(const std::string& repo) {
  std::lock_guard lock(mu_);
  if (auto it = nameOf_.find(repo); it != nameOf_.end()) return it->second;

  std::string plain = Slug(repo);
  std::string alternate = alternateName(repo);
  std::string name = plain;
  if (takenByOther(plain, repo)) {
    name = alternate;
  } else if (!holderOf_.contains(alternate) && checkoutBelongsTo(alternate, repo) == true) {
    // It collided once before and has been living under the other name since.
    name = alternate;
  }
  if (name == alternate && takenByOther(alternate, repo)) {
    return Failf("repository {}: names {} and {} both belong to other repositories", repo, plain,
                 alternate);
  }
  nameOf_[repo] = name;
  holderOf_[name] = repo;
  return name;
}

}  // namespace velk::detail

namespace velk {

Checkouts::Checkouts(CheckoutConfig cfg)
    : cfg_(std::move(cfg)), namer_(std::make_unique<detail::RepoNamer>(cfg_)) {}

Checkouts::~Checkouts() = default;

Result<std::string> Checkouts::Name(const std::string& repo) {
  return namer_->Name(repo);
}

Status Checkouts::Update(const std::string& repo, const std::string& branch,
                         const std::string& name) {
  return detail::cloneOrUpdate(cfg_, repo, branch, name);
}

std::string Checkouts::Dir(const std::string& name) const {
  return detail::checkoutDir(cfg_, name);
}

}  // namespace velk
