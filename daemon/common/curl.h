// The one libcurl layer of the daemon's and the agent's HTTP clients (the Docker Engine, GitLab,
// the model server): the process-wide initialisation, the handle owners, the callbacks that
// read a reply, and the time limits and size caps of one transfer. Each client sets the options
// of its own protocol on the handle and maps curl's results to its own error texts.
//
// Threading: an Easy belongs to one thread at a time; Perform blocks until the transfer has
// ended, so it runs on a thread that may block (a spawn job, the blocking pool, an agent run),
// never on an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace velk::curl {

// curl_global_init, done once for the whole process by the first caller (it must not race with
// other curl calls, so clients call it while they are built, before requests run on many
// threads). False when it failed; every later call gives the same answer.
bool GlobalInit();

// The CA bundle that Easy::VerifyWithSystemTrust falls back on when SSL_CERT_FILE is unset, in
// place of the one libcurl was built with; empty, as at the start, keeps libcurl's. Set once at
// start-up, before any transfer and before other threads exist: velk-agent names its layer's
// bundle, since the base image it runs on may have none.
void SetFallbackCAFile(std::string path);

struct Deleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, Deleter>;
using HeaderList = std::unique_ptr<curl_slist, Deleter>;
using URLPtr = std::unique_ptr<CURLU, Deleter>;

// A reply body read up to a cap.
struct CappedBody {
  explicit CappedBody(size_t limit) : limit(limit) {}
  std::string data;
  size_t limit;           // bytes
  bool overflow = false;  // some bytes did not fit

  // Appends what fits below the cap; false (and overflow set) when bytes did not all fit.
  bool Append(std::string_view bytes);
};

// The time limits of one transfer; zero is none.
struct Limits {
  std::chrono::milliseconds total{0};    // the whole transfer: CURLE_OPERATION_TIMEDOUT
  std::chrono::milliseconds connect{0};  // connecting only (zero: curl's own, 300 s)
  // No body byte for this long ends the transfer (CURLE_ABORTED_BY_CALLBACK, EndedBySilence()).
  // Checked by the progress callback, so it is seen within about a second.
  std::chrono::milliseconds silence{0};
};

// The time left until deadline; nullopt when it has passed (or less than a millisecond is left).
std::optional<std::chrono::milliseconds> TimeLeft(std::chrono::steady_clock::time_point deadline);

// One easy handle with the settings every client shares: no signals (the handle runs on worker
// threads), http and https only, redirects not followed (each client decides where a request
// may go), curl's message in an error buffer, and the callbacks below. The object must not move
// while a transfer runs, so it can neither be copied nor moved.
class Easy {
 public:
  Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // False when curl could not make a handle (out of memory).
  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_.get(); }

  // Each piece of the reply body as it arrives; false ends the transfer with CURLE_WRITE_ERROR.
  // Unset: the body is read and dropped.
  std::function<bool(std::string_view bytes)> onBody;
  // Each header line as it arrives, the status line included, its line break included.
  std::function<void(std::string_view line)> onHeader;
  // Polled by the progress callback, about once a second and whenever data moves, also while
  // curl waits for the peer; true ends the transfer with CURLE_ABORTED_BY_CALLBACK and
  // EndedByCancel().
  std::function<bool()> onCancelCheck;

  // Applies the limits to the next transfers; a zero member clears that limit.
  void SetLimits(const Limits& limits);
  // TLS: the peer's certificate and name verified against the system store, or the file or
  // directory named by SSL_CERT_FILE / SSL_CERT_DIR, the variables OpenSSL reads for its own
  // default store (curl's built-in CA path would otherwise ignore them), or the fallback bundle
  // (SetFallbackCAFile); custom headers go to the server only, never into a proxy's CONNECT.
  void VerifyWithSystemTrust();

  // Runs one transfer (curl_easy_perform); the flags and the error buffer start afresh.
  CURLcode Perform();
  // The last reply's status, 0 before any.
  long ResponseCode() const;
  // curl's message for rc: the error buffer's when it holds one, else the generic text.
  std::string_view ErrorText(CURLcode rc) const;
  // Whether the last transfer was ended by onCancelCheck, or by the silence limit.
  bool EndedByCancel() const { return endedByCancel_; }
  bool EndedBySilence() const { return endedBySilence_; }

 private:
  static size_t writeCallback(char* data, size_t size, size_t n, void* user);
  static size_t headerCallback(char* data, size_t size, size_t n, void* user);
  static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  EasyPtr h_;
  char errors_[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds silence_{0};
  std::chrono::steady_clock::time_point lastByte_;
  bool endedByCancel_ = false;
  bool endedBySilence_ = false;
};

}  // namespace velk::curl
