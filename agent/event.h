// The events velk-agent records and the wire form of every message it sends.
//
// An event is built without its number: the outbox numbers it once the daemon has told what it
// already stores (see outbox.h). Text members are cut to maxTextBytes so that every message,
// escaped by the JSON writer, stays well below the daemon's 1 MiB frame limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/types.h"

namespace velk::agent {

// Longest text one message carries. The writer escapes a byte into at most six ("\u00XX",
// "\ufffd"), so 128 KiB of text stays under 768 KiB on the wire.
inline constexpr size_t maxTextBytes = 128 * 1024;

// A member written as it stands: JSON text made by the writer (json::Compact or Writer).
struct RawJSON {
  std::string Text;
};

struct Event {
  using Value = std::variant<std::string, int64_t, bool, RawJSON>;

  std::string Type;
  int64_t TS = 0;  // Unix milliseconds, when the event happened
  std::vector<std::pair<std::string, Value>> Members;

  // Distinct names on purpose: an overload set would turn a string literal into a bool.
  Event& Str(std::string key, std::string_view v);
  Event& Int(std::string key, int64_t v);
  Event& Bool(std::string key, bool v);
  Event& Raw(std::string key, std::string json);
};

// {"v":1,"type":..,"sessionId":..,"seq":..,"ts":..,<members in order>}
std::string Encode(const Event& e, std::string_view sessionID, int64_t seq);

// The messages that are not events.
std::string EncodeHello(const SessionInfo& info, int64_t ts);
std::string EncodeBye(std::string_view sessionID, int64_t ts);

// The vocabulary (docs/AGENT_PROTOCOL.md). An empty promptId is left out.
Event UserMessage(std::string_view text, std::string_view promptID, int64_t ts);
Event AssistantMessage(std::string_view messageID, std::string_view text, std::string_view promptID,
                       int64_t ts);
Event AssistantUpdate(std::string_view messageID, std::string_view text, std::string_view promptID,
                      int64_t ts);
// A block of the model's reasoning: while it streams, updates with "role": "reasoning" and a
// messageId of their own; when it ends, one "reasoning" event, which replaces them.
Event ReasoningUpdate(std::string_view messageID, std::string_view text, std::string_view promptID,
                      int64_t ts);
Event ReasoningEvent(std::string_view messageID, std::string_view text, std::string_view promptID,
                     int64_t ts);
Event StatusEvent(std::string_view state, std::string_view promptID, int64_t ts);
Event AbortedEvent(std::string_view promptID, std::string_view text, int64_t ts);
Event ErrorEvent(std::string_view text, std::string_view promptID, int64_t ts);
// "input" is the arguments as JSON when they are a JSON value that fits, else their text (cut,
// with "truncated": true).
Event ToolCallEvent(std::string_view toolCallID, std::string_view name, std::string_view arguments,
                    std::string_view promptID, int64_t ts);
Event ToolResultEvent(std::string_view toolCallID, std::string_view output, bool isError,
                      std::string_view promptID, int64_t ts);
// "usage": {"inputTokens": in, "outputTokens": out}, added to a final status.
void AddUsage(Event& e, int64_t in, int64_t out);

int64_t NowMillis();

// The longest prefix of s, at most limit bytes, that does not end inside a UTF-8 sequence.
size_t Utf8Cut(std::string_view s, size_t limit);

}  // namespace velk::agent
