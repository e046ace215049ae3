#include "agent/model_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/env.h"

namespace velk::agent {

const Error ErrAborted = Error::Sentinel("aborted");

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// One attempt's state, shared with curl's callbacks.
struct Attempt {
  StreamAssembler* sse = nullptr;
  RunControl* control = nullptr;
  std::chrono::seconds silence{};
  Clock::time_point lastByte = Clock::now();
  long status = 0;
  std::string errorBody;  // of a reply other than 200
  int64_t retryAfter = -1;
  Status fault;  // the assembler's error, which stopped the transfer
  bool silent = false;
  bool aborted = false;
  CURL* curl = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    a->retryAfter = -1;  // a new reply (after a 100 Continue)
  } else if (h.size() > 12 && strncasecmp(h.data(), "retry-after:", 12) == 0) {
    a->retryAfter = detail::ParseRetryAfter(TrimSpace(h.substr(12)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  a->lastByte = Clock::now();
  if (a->status == 0) curl_easy_getinfo(a->curl, CURLINFO_RESPONSE_CODE, &a->status);
  std::string_view bytes(data, size * n);
  if (a->status != 200) {
    size_t room = maxErrorBodyBytes - std::min(maxErrorBodyBytes, a->errorBody.size());
    a->errorBody.append(bytes.substr(0, room));
    return size * n;
  }
  if (auto st = a->sse->Feed(bytes); !st) {
    a->fault = st;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Called by curl about once a second and whenever data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->control->Cancelled()) {
    a->aborted = true;
    return 1;
  }
  if (Clock::now() - a->lastByte > a->silence) {
    a->silent = true;
    return 1;
  }
  return 0;
}

std::string excerpt(std::string_view body) {
  std::string s(TrimSpace(body));
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s.empty() ? "" : ": " + s;
}

enum class Verdict { Done, Retry, Fatal };

struct Outcome {
  Verdict verdict = Verdict::Fatal;
  std::string why;
  int64_t retryAfter = -1;
};

}  // namespace

namespace detail {

int64_t ParseRetryAfter(std::string_view v) {
  v = TrimSpace(v);
  int64_t s = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (ec != std::errc() || p != v.data() + v.size() || s < 0) return -1;
  return s;
}

std::string ShownURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "(a malformed URL)";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) +
                    std::string(u->encoded_path());
  return out;
}

}  // namespace detail

Result<Turn> StreamTurn(const ModelSpec& model, const std::string& apiKey,
                        const ClientLimits& limits, const std::string& body, RunControl& control,
                        const std::function<void(std::string_view)>& onText,
                        const std::function<void(const std::string&)>& onRetry) {
  if (!curlReady()) return Failf("model: curl could not be initialised");
  const std::string url = model.BaseURL + "/chat/completions";
  const std::string shown = detail::ShownURL(url);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = h ? curl_slist_append(h, "Accept: text/event-stream") : nullptr;
    if (h && !apiKey.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + apiKey).c_str());
    headers.reset(h);
    if (!h) return Failf("model: out of memory");
  }

  for (int attempt = 0;; ++attempt) {
    if (control.Cancelled()) return Fail(ErrAborted);
    StreamAssembler sse(onText);
    Attempt a{.sse = &sse, .control = &control, .silence = limits.Silence};
    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    if (!c) return Failf("model: out of memory");
    CURL* h = c.get();
    a.curl = h;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
      curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(limits.Connect).count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    if (a.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.aborted || control.Cancelled()) return Fail(ErrAborted);

    Outcome o;
    const std::string curlWhy = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!a.fault.has_value()) {
      o = {Verdict::Fatal, a.fault.error().message()};
    } else if (a.status == 200) {
      Status fin = rc == CURLE_OK ? sse.Finish() : Status{};
      if (!fin) {
        o = {Verdict::Fatal, fin.error().message()};
      } else if (a.silent) {
        o = {sse.Received() == 0 ? Verdict::Retry : Verdict::Fatal,
             fmt::format("the model at {} sent nothing for {} s", shown, limits.Silence.count())};
      } else if (rc != CURLE_OK) {
        o = {Verdict::Fatal, fmt::format("the model's answer was cut off: {}", curlWhy)};
      } else if (!sse.Complete()) {
        o = {Verdict::Fatal,
             "the model's answer was cut off: the stream ended before it was "
             "complete"};
      } else {
        o = {Verdict::Done, ""};
      }
    } else if (a.status == 401 || a.status == 403) {
      o = {Verdict::Fatal,
           fmt::format("the model server refused the key (HTTP {} from {}){}; check {}", a.status,
                       shown, excerpt(a.errorBody), model.APIKeyEnv)};
    } else if (a.status == 429 || a.status >= 500) {
      o = {Verdict::Retry,
           fmt::format("the model server answered HTTP {}{}", a.status, excerpt(a.errorBody)),
           a.retryAfter};
    } else if (a.status != 0) {
      o = {Verdict::Fatal, fmt::format("the model server answered HTTP {} to {}{}", a.status, shown,
                                       excerpt(a.errorBody))};
    } else if (a.silent) {
      o = {Verdict::Retry,
           fmt::format("the model at {} sent nothing for {} s", shown, limits.Silence.count())};
    } else {
      o = {Verdict::Retry, fmt::format("cannot reach the model at {}: {}", shown, curlWhy)};
    }

    if (o.verdict == Verdict::Done) {
      return Turn{.Text = sse.Text(),
                  .Calls = sse.Calls(),
                  .TurnUsage = sse.TurnUsage(),
                  .FinishReason = sse.FinishReason(),
                  .Malformed = sse.Malformed()};
    }
    if (o.verdict == Verdict::Fatal) return Fail(Error(o.why));
    if (attempt >= limits.Retries) {
      return Failf("{} (gave up after {} attempts)", o.why, attempt + 1);
    }
    std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
        limits.RetryBase * (int64_t{1} << std::min(attempt, 20)), maxRetryDelay);
    if (o.retryAfter >= 0) {
      delay = std::chrono::seconds(std::min<int64_t>(o.retryAfter, maxRetryAfter.count()));
    }
    onRetry(fmt::format("{}; trying again in {:.1f} s (attempt {} of {})", o.why,
                        static_cast<double>(delay.count()) / 1000.0, attempt + 2,
                        limits.Retries + 1));
    if (control.Sleep(delay)) return Fail(ErrAborted);
  }
}

}  // namespace velk::agent
