/*
 * Sends one chat request and turns the streamed reply into a Turn, repeating the request while a
 * failure can still be retried. Each pass of StreamTurn's loop builds a fresh Attempt, assembler
 * and curl handle; the header and body hooks fill the Attempt while Perform blocks. Afterwards the
 * status, the curl result and the assembler's state are reduced to an Outcome, whose verdict
 * returns the turn, fails, or pauses and goes round again. The header list and the body are shared
 * by the attempts, so they must outlive the loop.
 */
#include "agent/model_client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/curl.h"
#include "common/env.h"

namespace velk::agent {

const Error ErrAborted = Error::Sentinel("aborted");

namespace {

// One attempt's state, shared with the transfer's hooks.
struct Attempt {
  explicit Attempt(StreamAssembler& sse) : sse(sse) {}
  StreamAssembler& sse;
  long status = 0;
  curl::CappedBody errorBody{maxErrorBodyBytes};  // of a reply other than 200
  int64_t retryAfter = -1;
  Status fault;  // the assembler's error, which stopped the transfer
};

// The length test comes before strncasecmp because a string_view need not end in a null: the 12
// bytes of "retry-after:" must be there to compare.
void onHeader(Attempt& a, std::string_view h) {
  if (h.starts_with("HTTP/")) {
    a.retryAfter = -1;  // a new reply (after a 100 Continue)
  } else if (h.size() > 12 && strncasecmp(h.data(), "retry-after:", 12) == 0) {
    a.retryAfter = detail::ParseRetryAfter(TrimSpace(h.substr(12)));
  }
}

// The status is taken at the first body bytes, since it decides where they go: only a 200 reply
// feeds the assembler, so an error page never shows up as assistant text. Returning false stops
// the transfer, with the reason left in fault.
bool onBody(Attempt& a, const curl::Easy& easy, std::string_view bytes) {
  if (a.status == 0) a.status = easy.ResponseCode();
  if (a.status != 200) {
    a.errorBody.Append(bytes);  // the rest is read and dropped
    return true;
  }
  if (auto st = a.sse.Feed(bytes); !st) {
    a.fault = st;
    return false;
  }
  return true;
}

// Gives ": text" to append straight to a message, or nothing for a blank body, so the message has
// no dangling colon. Control bytes such as newlines become spaces to keep it on one line.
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

// The whole value must be a number: "120" gives 120, while "1.5" stops at the dot, "-5" is
// negative and an empty or overflowing value fails to parse, so these give -1. Zero is valid and
// differs from -1, which means no usable header.
int64_t ParseRetryAfter(std::string_view v) {
  v = TrimSpace(v);
  int64_t s = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (ec != std::errc() || p != v.data() + v.size() || s < 0) return -1;
  return s;
}

// Rebuilt from the wanted parts only, so user information, query and fragment drop out. A URL that
// doesn't parse is not echoed, as its parts can't be told apart.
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
  if (!curl::GlobalInit()) return Failf("model: curl could not be initialised");
  const std::string url = model.BaseURL + "/chat/completions";
  const std::string shown = detail::ShownURL(url);
  curl::HeaderList headers;
  {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = h ? curl_slist_append(h, "Accept: text/event-stream") : nullptr;
    // An empty key sends no Authorization header at all. curl copies the string, so the temporary
    // may go away after the call.
    if (h && !apiKey.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + apiKey).c_str());
    headers.reset(h);
    if (!h) return Failf("model: out of memory");
  }

  for (int attempt = 0;; ++attempt) {
    if (control.Cancelled()) return Fail(ErrAborted);
    // A new assembler for each attempt keeps anything left from a failed one out of the next
    // answer.
    StreamAssembler sse(onText);
    Attempt a(sse);
    curl::Easy easy;
    if (!easy) return Failf("model: out of memory");
    easy.onHeader = [&a](std::string_view line) { onHeader(a, line); };
    easy.onBody = [&a, &easy](std::string_view bytes) { return onBody(a, easy, bytes); };
    easy.onCancelCheck = [&control] { return control.Cancelled(); };
    easy.SetLimits({.connect = limits.Connect, .silence = limits.Silence});
    easy.VerifyWithSystemTrust();
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl doesn't copy the body given by POSTFIELDS; it reads from the caller's string during
    // Perform. The explicit size spares it from looking for a terminating null.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());

    const CURLcode rc = easy.Perform();
    if (a.status == 0) a.status = easy.ResponseCode();
    // Checked before anything else is judged: a cancelled transfer also ends with a curl error,
    // which would otherwise be reported as a failure or retried.
    if (easy.EndedByCancel() || control.Cancelled()) return Fail(ErrAborted);

    Outcome o;
    const std::string curlWhy(easy.ErrorText(rc));
    // The assembler's error goes first, because stopping the transfer from onBody makes curl
    // report an error of its own that hides the cause.
    if (!a.fault.has_value()) {
      o = {Verdict::Fatal, a.fault.error().message()};
    } else if (a.status == 200) {
      Status fin = rc == CURLE_OK ? sse.Finish() : Status{};
      if (!fin) {
        o = {Verdict::Fatal, fin.error().message()};
      } else if (easy.EndedBySilence()) {
        // Silence may be retried only if no byte of the stream came; after that, a repeat could
        // show the user the same text twice.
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
                       shown, excerpt(a.errorBody.data), model.APIKeyEnv)};
    } else if (a.status == 429 || a.status >= 500) {
      o = {Verdict::Retry,
           fmt::format("the model server answered HTTP {}{}", a.status, excerpt(a.errorBody.data)),
           a.retryAfter};
    } else if (a.status != 0) {
      o = {Verdict::Fatal, fmt::format("the model server answered HTTP {} to {}{}", a.status, shown,
                                       excerpt(a.errorBody.data))};
    } else if (easy.EndedBySilence()) {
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
    // attempt counts from 0, so Retries = 4 allows five requests: the one with attempt 4 is the
    // last.
    if (attempt >= limits.Retries) {
      return Failf("{} (gave up after {} attempts)", o.why, attempt + 1);
    }
    // Doubles from RetryBase: with 1000 ms the pauses are 1, 2, 4 and 8 s, and attempt 5 would
    // give 32 s, cut to 30. Capping the shift at 20 keeps the product from overflowing when many
    // retries are set.
    std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
        limits.RetryBase * (int64_t{1} << std::min(attempt, 20)), maxRetryDelay);
    // The server's figure replaces the backoff even when it is shorter: 0 retries at once, 300
    // waits 60 s.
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
