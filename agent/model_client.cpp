/*
 * Sends one chat request to the model server and assembles the streamed reply into a Turn, trying
 * again where that can help. In each attempt the transfer's hooks feed a fresh assembler and
 * record status, Retry-After and faults in an Attempt. Once the transfer ends, StreamTurn weighs
 * these in a fixed order and settles on one Outcome, whose verdict returns the turn, fails, or
 * waits for the next attempt. Cancellation and the turn's deadline cut across all attempts: both
 * are polled during the transfer and checked again around the wait.
 */
#include "agent/model_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/curl.h"
#include "common/env.h"
#include "common/json.h"

namespace velk::agent {

// Returned when the run is cancelled, whether before a request, during it, or in the wait between
// two.
const Error ErrAborted = Error::Sentinel("aborted");
// Outcome points at these two kinds, so they must outlive every call, as objects at namespace
// scope do. They let a caller tell these refusals from other fatal errors without reading the
// text.
const ErrorKind contextLengthExceeded{"context length exceeded"};
const ErrorKind maxTokensRefused{"max_tokens refused"};

namespace {

using Clock = RunControl::Clock;

// One attempt's state, shared with the transfer's hooks.
struct Attempt {
  explicit Attempt(StreamAssembler& sse) : sse(sse) {}
  StreamAssembler& sse;
  // 0 until the first body bytes or the end of the transfer; still 0 after that means no reply
  // came.
  long status = 0;
  curl::CappedBody errorBody{maxErrorBodyBytes};  // of a reply other than 200
  // In seconds; -1 when the reply named no usable delay. 0 is a valid value: try again at once.
  int64_t retryAfter = -1;
  Status fault;               // the assembler's error, which stopped the transfer
  bool pastDeadline = false;  // the turn's deadline stopped the transfer
};

// Runs once per header line. The size check comes before strncasecmp because the view need not end
// in a NUL; 12 is the length of "retry-after:", whose case servers vary.
void onHeader(Attempt& a, std::string_view h) {
  if (h.starts_with("HTTP/")) {
    a.retryAfter = -1;  // a new reply (after a 100 Continue)
  } else if (h.size() > 12 && strncasecmp(h.data(), "retry-after:", 12) == 0) {
    a.retryAfter = detail::ParseRetryAfter(TrimSpace(h.substr(12)));
  }
}

// Returning false stops the transfer. The status is known here, since the headers precede the
// body, and it decides whether the bytes are a stream for the assembler or an error text for
// refused.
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

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which bytes above 0x7F are where char is signed.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum class Verdict { Done, Retry, Fatal };

struct Outcome {
  Verdict verdict = Verdict::Fatal;
  std::string why;
  int64_t retryAfter = -1;
  const ErrorKind* kind = nullptr;
};

// The server says the request is longer than the model's context (how it said so in how).
Outcome tooLong(std::string_view how) {
  return {Verdict::Fatal,
          fmt::format("the model server says the request does not fit the model's context ({}); "
                      "the conversation must be shortened, or the server's context raised "
                      "(llama.cpp: --ctx-size, vLLM: --max-model-len, Ollama: num_ctx) and "
                      "\"contextWindow\" in the models file set to match",
                      how),
          -1, &contextLengthExceeded};
}

// An error in a stream that began well: the assembler's text, or the context refusal.
Outcome streamFault(const Error& e) {
  std::string_view why = e.message();
  if (detail::SaysContextTooLong(why)) {
    // tooLong puts its own words in front, so the assembler's prefix would only be in the way.
    if (why.starts_with(streamErrorPrefix)) why.remove_prefix(streamErrorPrefix.size());
    return tooLong(fmt::format("in its stream: {}", why));
  }
  return {Verdict::Fatal, std::string(why)};
}

// A refusal as an outcome: the server's text, and the kind a caller can act on.
Outcome refused(long status, const std::string& shown, std::string_view body,
                const ModelSpec& model) {
  // said is shortened for display; the checks below search the raw body, where a code or phrase
  // may stand outside the part that is shown.
  std::string said = detail::ServerText(body);
  std::string text = said.empty() ? "" : ": " + said;
  // Only a refusal of the request itself: a 429 for tokens a minute is a rate limit.
  if ((status == 400 || status == 413 || status == 422 || status == 500) &&
      detail::SaysContextTooLong(body)) {
    return tooLong(fmt::format("HTTP {}{}", status, text));
  }
  // Both names must occur: the server rejects one parameter and points to the other. A complaint
  // about the value of max_tokens alone does not match and ends as a plain fatal error.
  if (status == 400 && body.find("max_tokens") != std::string_view::npos &&
      body.find("max_completion_tokens") != std::string_view::npos) {
    return {Verdict::Fatal,
            fmt::format("the model server refuses \"max_tokens\" for {} (HTTP 400{})", model.Name(),
                        text),
            -1, &maxTokensRefused};
  }
  if (status == 401 || status == 403) {
    return {Verdict::Fatal,
            fmt::format("the model server refused the key (HTTP {} from {}){}; check {}", status,
                        shown, text, model.APIKeyEnv)};
  }
  // Must stand before the next check, which would retry any 429.
  if (status == 429 && body.find("insufficient_quota") != std::string_view::npos) {
    // Out of credit, not out of breath: asking again cannot help.
    return {Verdict::Fatal,
            fmt::format("the model provider says the account's quota is used up (HTTP 429{}); "
                        "add credit to the account of the key in {}, or use another",
                        text, model.APIKeyEnv)};
  }
  // A 500 is not among them: unless its text speaks of the context, it is fatal.
  if (status == 429 || status == 502 || status == 503 || status == 504) {
    return {Verdict::Retry, fmt::format("the model server answered HTTP {}{}", status, text)};
  }
  return {Verdict::Fatal,
          fmt::format("the model server answered HTTP {} to {}{}", status, shown, text)};
}

}  // namespace

namespace detail {

// Takes whole seconds only. "12" gives 12; "1.5", "-3", an overflowing number and the header's
// date form give -1, and the caller then uses its own delay.
int64_t ParseRetryAfter(std::string_view v) {
  v = TrimSpace(v);
  int64_t s = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (ec != std::errc() || p != v.data() + v.size() || s < 0) return -1;
  return s;
}

// Leaves out user info, query and fragment, any of which may carry a credential, since the result
// goes into error texts.
std::string ShownURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "(a malformed URL)";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) +
                    std::string(u->encoded_path());
  return out;
}

bool SaysContextTooLong(std::string_view text) {
  // The words of llama.cpp ("exceeds the available context size", "exceed_context_size_error"),
  // vLLM and OpenAI ("maximum context length", "context_length_exceeded"), Ollama and the hosted
  // providers ("prompt is too long", "context window").
  static constexpr std::string_view phrases[] = {
      "context length",  "context_length",    "context size",       "context_size",
      "context window",  "maximum context",   "prompt is too long", "input is too long",
      "too many tokens", "reduce the length",
  };
  // Only the text is lowered, so a new phrase must be written in lower case to match.
  std::string l = lower(text);
  for (auto p : phrases) {
    if (l.find(p) != std::string::npos) return true;
  }
  return false;
}

// Reads an error given as a string, as an object, or as a top-level message; anything else is
// shown as it came. {"error": {"message": "bad", "code": "x"}} gives "bad (x)".
std::string ServerText(std::string_view body) {
  std::string msg, tag;
  if (auto v = json::Parse(body); v && v->is_object()) {
    const auto& o = v->get_object();
    const boost::json::value* e = o.if_contains("error");
    const boost::json::object* eo = e && e->is_object() ? &e->get_object() : nullptr;
    if (e && e->is_string()) {
      msg = std::string(e->get_string());
    } else if (!eo && o.contains("message")) {
      eo = &o;  // vLLM: {"object": "error", "message": ..., "type": ..., "code": 400}
    }
    if (eo) {
      msg = json::StringOr(*eo, "message");
      tag = json::StringOr(*eo, "code");
      if (tag.empty()) tag = json::StringOr(*eo, "type");
    }
  }
  std::string s = msg.empty() ? std::string(TrimSpace(body)) : msg;
  if (!tag.empty() && tag != msg) s += " (" + tag + ")";
  // Line breaks and other control characters become spaces, which keeps the text on one line.
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (s.size() > 300) s = s.substr(0, 300) + "...";
  return s;
}

}  // namespace detail

Result<Turn> StreamTurn(const ModelSpec& model, const std::string& apiKey,
                        const ClientLimits& limits, Clock::time_point deadline,
                        const std::string& body, RunControl& control, const TurnCallbacks& cb) {
  if (!curl::GlobalInit()) return Failf("model: curl could not be initialised");
  const std::string url = model.BaseURL + "/chat/completions";
  const std::string shown = detail::ShownURL(url);
  curl::HeaderList headers;
  {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = h ? curl_slist_append(h, "Accept: text/event-stream") : nullptr;
    // Without a key no Authorization header is sent at all, which suits servers that ask for none.
    if (h && !apiKey.empty()) h = curl_slist_append(h, ("Authorization: Bearer " + apiKey).c_str());
    headers.reset(h);
    if (!h) return Failf("model: out of memory");
  }
  const std::string turnLimit = fmt::format(
      "the turn's limit of {} s (VELK_AGENT_MODEL_TURN_TIMEOUT)", limits.TurnLimit.count());

  for (int attempt = 0;; ++attempt) {
    if (control.Cancelled()) return Fail(ErrAborted);
    // The hooks below hold references to sse and a. Declared before easy, both are destroyed after
    // it, and starting anew each round keeps a failed attempt's remains out of the next.
    StreamAssembler sse(cb.Text, cb.Reasoning);
    Attempt a(sse);
    curl::Easy easy;
    if (!easy) return Failf("model: out of memory");
    easy.onHeader = [&a](std::string_view line) { onHeader(a, line); };
    easy.onBody = [&a, &easy](std::string_view bytes) { return onBody(a, easy, bytes); };
    easy.onCancelCheck = [&a, &control, deadline] {
      // Once true it stays true. A cancelled run and a passed deadline both end the transfer as a
      // cancel, and this flag tells them apart afterwards.
      a.pastDeadline = a.pastDeadline || Clock::now() >= deadline;
      return control.Cancelled() || a.pastDeadline;
    };
    easy.SetLimits({.connect = limits.Connect, .silence = limits.Silence});
    easy.VerifyWithSystemTrust();
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer and does not copy the data, so body must stay unchanged until
    // Perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());

    const CURLcode rc = easy.Perform();
    // A reply without a body never reached onBody, so its status is still to be read.
    if (a.status == 0) a.status = easy.ResponseCode();
    if (control.Cancelled()) return Fail(ErrAborted);

    Outcome o;
    const std::string curlWhy(easy.ErrorText(rc));
    const bool answered = !sse.Text().empty() || !sse.Reasoning().empty() || !sse.Calls().empty();
    // The order of these cases matters. A fault comes first because the assembler stopped the
    // transfer itself, and curl's own error would say only that writing failed.
    if (!a.fault.has_value()) {
      o = streamFault(a.fault.error());
    } else if (easy.EndedByCancel() && a.pastDeadline) {
      o = {Verdict::Fatal,
           answered ? fmt::format("the model's answer was stopped at {}", turnLimit)
           : sse.Received() > 0
               ? fmt::format("the model at {} sent only keep-alive comments or empty chunks "
                             "until {}",
                             shown, turnLimit)
               : fmt::format("the model at {} sent no answer within {}", shown, turnLimit)};
    } else if (a.status == 200) {
      // Finish is called only for a transfer that ended well; after a broken one, the cases below
      // name the cause instead.
      Status fin = rc == CURLE_OK ? sse.Finish() : Status{};
      if (!fin) {
        o = streamFault(fin.error());
      } else if (easy.EndedBySilence()) {
        // Whatever came was shown: asking again would show a second answer after it.
        o = {sse.Received() == 0 ? Verdict::Retry : Verdict::Fatal,
             fmt::format("the model at {} sent nothing for {} s (VELK_AGENT_MODEL_SILENCE)", shown,
                         limits.Silence.count())};
      } else if (rc != CURLE_OK) {
        o = {Verdict::Fatal, fmt::format("the model's answer was cut off: {}", curlWhy)};
      } else if (!sse.Complete()) {
        // The connection closed without an error, yet the assembler has not seen the end of the
        // answer: a partial one must not pass for a whole.
        o = {Verdict::Fatal,
             "the model's answer was cut off: the stream ended before it was "
             "complete"};
      } else {
        o = {Verdict::Done, ""};
      }
    } else if (a.status != 0) {
      o = refused(a.status, shown, a.errorBody.data, model);
      o.retryAfter = a.retryAfter;
    } else if (easy.EndedBySilence()) {
      // No status arrived, so nothing of an answer has been shown and a second attempt cannot
      // repeat any.
      o = {Verdict::Retry,
           fmt::format("the model at {} sent nothing for {} s", shown, limits.Silence.count())};
    } else {
      o = {Verdict::Retry, fmt::format("cannot reach the model at {}: {}", shown, curlWhy)};
    }

    if (o.verdict == Verdict::Done) {
      return Turn{.Text = sse.Text(),
                  .Reasoning = sse.Reasoning(),
                  .ReasoningField = sse.ReasoningField(),
                  .Calls = sse.Calls(),
                  .CallsFromText = sse.CallsFromText(),
                  .UnreadToolMarkup = sse.UnreadToolMarkup(),
                  .TurnUsage = sse.TurnUsage(),
                  .FinishReason = sse.FinishReason(),
                  .Malformed = sse.Malformed()};
    }
    sse.Abandon();  // what was held back is shown: it is part of what the model said
    if (o.verdict == Verdict::Fatal) {
      return Fail(o.kind ? Error::OfKind(*o.kind, o.why) : Error(o.why));
    }
    // Retries counts the attempts after the first: with 3, attempts 0 to 3 run, and the last gives
    // up "after 4 attempts".
    if (attempt >= limits.Retries) {
      return Failf("{} (gave up after {} attempts)", o.why, attempt + 1);
    }
    // Doubles each time up to maxRetryDelay: a RetryBase of 1 s gives 1, 2, 4 s and so on. Holding
    // the shift at 20 keeps the factor from overflowing when many retries are allowed.
    std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
        limits.RetryBase * (int64_t{1} << std::min(attempt, 20)), maxRetryDelay);
    // The server's wish replaces the computed delay, even when it is shorter, but is capped at
    // maxRetryAfter.
    if (o.retryAfter >= 0) {
      delay = std::chrono::seconds(std::min<int64_t>(o.retryAfter, maxRetryAfter.count()));
    }
    // Fails now, with the reason of the last attempt, rather than sleeping up to a deadline that
    // leaves no time to ask.
    if (Clock::now() + delay >= deadline) {
      return Failf("{} (gave up: {} would pass before the next attempt)", o.why, turnLimit);
    }
    // attempt counts from 0 and the text from 1, and it names the coming attempt: after the first
    // failure with 3 retries it reads "attempt 2 of 4".
    cb.Retry(fmt::format("{}; trying again in {:.1f} s (attempt {} of {})", o.why,
                         static_cast<double>(delay.count()) / 1000.0, attempt + 2,
                         limits.Retries + 1));
    if (control.Sleep(delay)) return Fail(ErrAborted);
  }
}

}  // namespace velk::agent
