// One model turn over the OpenAI-compatible Chat Completions protocol: POST
// {baseUrl}/chat/completions with a streaming request, the answer read as server-sent events
// (sse.h), with libcurl.
//
// Retried, with backoff, when nothing of an answer has arrived yet: HTTP 429 and 5xx (honouring
// Retry-After, at most maxRetryAfter), and failures to connect. Never retried: 401 and 403 (the
// key is refused), other 4xx, and a stream cut after it began (its text has been shown). A
// connect limit and a silence limit (no byte for that long) bound every attempt. The key goes
// into the Authorization header only; no error text carries it.
//
// StreamTurn blocks: call it on the run's own thread. RunControl::Cancel ends it within a
// second (curl's progress callback), also during a backoff pause, with ErrAborted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/models.h"
#include "agent/run_control.h"
#include "agent/sse.h"
#include "common/error.h"

namespace velk::agent {

// The run was aborted (compare with Is).
extern const Error ErrAborted;

// The longest Retry-After honoured; a longer one is cut to this.
inline constexpr std::chrono::seconds maxRetryAfter{60};
// The longest backoff pause.
inline constexpr std::chrono::seconds maxRetryDelay{30};
// Bytes of an error answer kept for the message.
inline constexpr size_t maxErrorBodyBytes = 4096;

struct ClientLimits {
  std::chrono::seconds Connect{10};
  std::chrono::seconds Silence{120};
  int Retries = 4;  // attempts after the first
  std::chrono::milliseconds RetryBase{1000};
};

struct Turn {
  std::string Text;
  std::vector<ToolCall> Calls;
  Usage TurnUsage;
  std::string FinishReason;
  int Malformed = 0;  // chunks skipped
};

// onText: each piece of assistant text as it arrives; onRetry: a line saying why and when the
// request is tried again (for the user to see).
Result<Turn> StreamTurn(const ModelSpec& model, const std::string& apiKey,
                        const ClientLimits& limits, const std::string& body, RunControl& control,
                        const std::function<void(std::string_view)>& onText,
                        const std::function<void(const std::string&)>& onRetry);

namespace detail {
// Retry-After as seconds (delay-seconds only; an HTTP date or garbage gives -1).
int64_t ParseRetryAfter(std::string_view value);
// The base URL as it may be shown: no user information, no query.
std::string ShownURL(std::string_view url);
}  // namespace detail

}  // namespace velk::agent
