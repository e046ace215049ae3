// The fake GitLab server of tests/fakes/fake_gitlab.py in a child process of its own, and a
// small HTTP client for its control endpoints. Header-only, for test targets that define
// VELK_PYTHON and VELK_FAKE_GITLAB and link GoogleTest, libcurl and velk_common.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "common/json.h"
#include "unit/support/support.h"

// Starts the server script as a child process, learns its port from the first line the child
// prints, and then talks to it over loopback HTTP or HTTPS. The constructor returns only once the
// port is known, so every later call can build its address from it. Settings, resets and queries
// go through one curl helper, which records a failed call as a test failure instead of throwing.
// Queries parse the JSON reply into values a test can inspect. The destructor stops the child and
// reaps it.
extern char** environ;

namespace velk::testing {

// curl may deliver one response in several pieces, so each is appended. Returning anything but the
// full byte count would make curl abort the transfer.
inline size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The tests' own small HTTP client for the fake's control endpoints.
inline std::string ControlCall(const std::string& method, const std::string& url,
                               const std::string& body = "") {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty string switches proxies off, including any named by environment variables such as
  // http_proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the fake's own certificate, on loopback
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  // curl keeps only the pointer, so body must outlive the transfer. An empty body is set too,
  // which makes Reset a real POST of length zero.
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Any status but 200 counts as a failure, 201 and 204 included; status stays 0 when no response
  // came. The failure is not fatal, so the caller still gets whatever arrived.
  if (rc != CURLE_OK || status != 200) {
    ADD_FAILURE() << "control " << method << " " << url << ": " << curl_easy_strerror(rc) << " "
                  << status << " " << out;
  }
  return out;
}

// One request as the fake recorded it.
struct Seen {
  std::string method, target, path, query;
  bool proxied = false;
  std::vector<std::pair<std::string, std::string>> headers;

  // The values of every header of this name (case-insensitive).
  std::vector<std::string> Header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // Without the length check, asking for "Accept" would also match "Accept-Encoding" on its
      // first six characters.
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// The fake GitLab server (tests/fakes/fake_gitlab.py) in a child process of its own.
class FakeGitLabServer {
 public:
  // tls only chooses the scheme for url(); options for the server itself have to come in args.
  explicit FakeGitLabServer(std::string token, std::vector<std::string> args = {}, bool tls = false)
      : scheme_(tls ? "https" : "http") {
    std::vector<std::string> argv = {VELK_PYTHON, VELK_FAKE_GITLAB, "--token", token};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child in the order added, so the copy onto stdout must precede the
    // closes.
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    // The pointers refer into argv's strings, so argv must stay unchanged until the spawn returns.
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, ReadPort would see no end of file if the child died
    // early, and would wait out its whole deadline.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start the fake GitLab server");
    }
    port_ = ReadPort(out[0]);
    close(out[0]);
    if (port_ <= 0) throw std::runtime_error("the fake GitLab server did not report its port");
  }

  ~FakeGitLabServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it is reaped.
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                 std::chrono::seconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }

  void Configure(const std::string& json) { ControlCall("POST", url() + "/_control/config", json); }
  void Reset() { ControlCall("POST", url() + "/_control/reset"); }
  // The merge requests made on it, as GitLab describes them, each with "body": what was sent.
  boost::json::array MergeRequests() const {
    auto v = json::Parse(ControlCall("GET", url() + "/_control/merge_requests"));
    // A reply that is not a JSON array gives an empty list, just as when there are no merge
    // requests.
    return v && v->is_array() ? v->get_array() : boost::json::array();
  }
  // Changes a merge request ({"state": "merged"}, say).
  void SetMergeRequest(int64_t iid, const std::string& json) {
    ControlCall("POST", url() + "/_control/merge_requests/" + std::to_string(iid), json);
  }

  std::vector<Seen> Requests() const {
    std::vector<Seen> out;
    auto v = json::Parse(ControlCall("GET", url() + "/_control/requests"));
    if (!v || !v->is_array()) {
      ADD_FAILURE() << "bad request log";
      return out;
    }
    for (const auto& r : v->get_array()) {
      const auto& o = r.get_object();
      Seen s{.method = json::StringOr(o, "method"),
             .target = json::StringOr(o, "target"),
             .path = json::StringOr(o, "path"),
             .query = json::StringOr(o, "query"),
             .proxied = o.at("proxied").as_bool()};
      // Each header is a [name, value] pair, so repeated names and their order survive.
      for (const auto& h : o.at("headers").as_array()) {
        s.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  static int ReadPort(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{.fd = fd, .events = POLLIN};
      // A timeout or an interrupting signal leads back to the deadline check: interrupted after 10
      // seconds, the next poll waits at most 50.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      // End of file before a newline means no port can come any more, so this gives up at once.
      if (n <= 0) return -1;
      line.append(buf, n);
    }
    // Parsing stops at the newline, so "8080\n" gives 8080. A line without a leading number gives
    // 0, which the constructor rejects like -1.
    return std::atoi(line.c_str());
  }

  std::string scheme_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velk::testing
