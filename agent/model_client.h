// One model turn over the OpenAI-compatible Chat Completions protocol: POST
// {baseUrl}/chat/completions with a streaming request, the answer read as server-sent events
// (sse.h), with libcurl.
//
// Retried, with backoff, only what may pass when nothing of an answer has arrived yet: HTTP 429
// for a rate limit (honouring Retry-After, at most maxRetryAfter), 502, 503 and 504, and
// failures to connect or to get an answer. Said at once, with the server's own text: 429
// "insufficient_quota" (the account is out of credit), 401 and 403 (the key is refused), any
// other 4xx and 5xx (a 500 for a missing server flag stays a 500), an error in the stream, and a
// stream cut after it began (its text has been shown). A connect limit and a silence limit (no
// byte for that long) bound every attempt, and the turn's deadline all of them with their pauses
// (keep-alive comments are bytes, so only the deadline ends an answer that never comes). The key
// goes into the Authorization header only; no error text carries it.
//
// Errors of two kinds can be acted on: contextLengthExceeded (the server says the request does
// not fit its context; shorten the conversation and ask again) and maxTokensRefused (the server
// wants "max_completion_tokens" instead of "max_tokens": build the body again with it).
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
// The request is longer than the model's context, by the server's word (Error::Has).
extern const ErrorKind contextLengthExceeded;
// The server refuses "max_tokens" and asks for "max_completion_tokens" (Error::Has).
extern const ErrorKind maxTokensRefused;

// The longest Retry-After honoured; a longer one is cut to this.
inline constexpr std::chrono::seconds maxRetryAfter{60};
// The longest backoff pause.
inline constexpr std::chrono::seconds maxRetryDelay{30};
// Bytes of an error answer kept for the message.
inline constexpr size_t maxErrorBodyBytes = 4096;

struct ClientLimits {
  std::chrono::seconds Connect{10};
  std::chrono::seconds Silence{120};
  std::chrono::seconds TurnLimit{1800};  // one turn, every attempt and pause included
  int Retries = 4;                       // attempts after the first
  std::chrono::milliseconds RetryBase{1000};
};

struct Turn {
  std::string Text;
  std::string Reasoning;
  std::string ReasoningField;  // see StreamAssembler::ReasoningField
  std::vector<ToolCall> Calls;
  bool CallsFromText = false;
  bool UnreadToolMarkup = false;
  Usage TurnUsage;
  std::string FinishReason;
  int Malformed = 0;  // chunks skipped
};

struct TurnCallbacks {
  std::function<void(std::string_view)> Text;       // each piece of text as it is given out
  std::function<void(std::string_view)> Reasoning;  // each piece of reasoning
  // A line saying why and when the request is tried again (for the user to see).
  std::function<void(const std::string&)> Retry;
};

// deadline: when the turn must have ended, pauses included ("the model's turn took longer than
// ...", not retried).
Result<Turn> StreamTurn(const ModelSpec& model, const std::string& apiKey,
                        const ClientLimits& limits, RunControl::Clock::time_point deadline,
                        const std::string& body, RunControl& control, const TurnCallbacks& cb);

namespace detail {
// Retry-After as seconds (delay-seconds only; an HTTP date or garbage gives -1).
int64_t ParseRetryAfter(std::string_view value);
// The base URL as it may be shown: no user information, no query.
std::string ShownURL(std::string_view url);
// Whether a server's error text says that the request does not fit the model's context.
bool SaysContextTooLong(std::string_view text);
// What an error answer's body says: its "error" object's (or vLLM's top-level) "message", with
// the "code" or "type" in brackets when there is one, else the body as it stands; control
// characters as spaces, at most 300 bytes.
std::string ServerText(std::string_view body);
}  // namespace detail

}  // namespace velk::agent
