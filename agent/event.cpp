/*
 * Builds the JSON messages of an agent session. The factory functions fill an Event with a type, a
 * time and a list of members, and Encode later writes the session id and sequence number in front
 * of the members, which keep the order they were added in. Hello and bye messages skip Event and
 * are encoded directly with sequence number 0. Message texts and tool data are cut through
 * Utf8Cut, which avoids splitting a character.
 */
#include "agent/event.h"

#include <chrono>

#include "common/json.h"
#include "common/protocol.h"

namespace velk::agent {

namespace {

// Shared by events, hello and bye, so that each starts with the same five members in the same
// order.
void envelope(json::Writer& w, std::string_view type, std::string_view sessionID, int64_t seq,
              int64_t ts) {
  w.Member("v", int64_t{agentProtocolVersion})
      .Member("type", type)
      .Member("sessionId", sessionID)
      .Member("seq", seq)
      .Member("ts", ts);
}

// A text member, cut at maxTextBytes; a cut text says so with "truncated": true.
void addText(Event& e, std::string_view text) {
  size_t n = Utf8Cut(text, maxTextBytes);
  e.Str("text", text.substr(0, n));
  // n is also below the size when a short text ends inside a character, so such a text is marked
  // too.
  if (n < text.size()) e.Bool("truncated", true);
}

void addPrompt(Event& e, std::string_view promptID) {
  if (!promptID.empty()) e.Str("promptId", promptID);
}

// A block of streamed text, as an update or as the event that replaces its updates; an empty
// role is left out.
Event streamedBlock(std::string_view type, std::string_view role, std::string_view messageID,
                    std::string_view text, std::string_view promptID, int64_t ts) {
  Event e{.Type = std::string(type), .TS = ts};
  if (!role.empty()) e.Str("role", role);
  e.Str("messageId", messageID);
  addText(e, text);
  addPrompt(e, promptID);
  return e;
}

bool isContinuation(char c) {
  // UTF-8 continuation bytes have 10 as their top two bits, 0x80 to 0xBF.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// The text is copied, so the view need not outlive the call. Keys are not checked for duplicates,
// here or in the other adders.
Event& Event::Str(std::string key, std::string_view v) {
  Members.emplace_back(std::move(key), std::string(v));
  return *this;
}

Event& Event::Int(std::string key, int64_t v) {
  Members.emplace_back(std::move(key), v);
  return *this;
}

Event& Event::Bool(std::string key, bool v) {
  Members.emplace_back(std::move(key), v);
  return *this;
}

// The text is not checked here, so it must be one complete JSON value, or the whole message is
// broken.
Event& Event::Raw(std::string key, std::string json) {
  Members.emplace_back(std::move(key), RawJSON{std::move(json)});
  return *this;
}

std::string Encode(const Event& e, std::string_view sessionID, int64_t seq) {
  json::Writer w(128);
  w.BeginObject();
  envelope(w, e.Type, sessionID, seq, e.TS);
  for (const auto& [key, value] : e.Members) {
    w.Key(key);
    if (auto* s = std::get_if<std::string>(&value)) {
      w.String(*s);
    } else if (auto* i = std::get_if<int64_t>(&value)) {
      w.Int(*i);
    } else if (auto* r = std::get_if<RawJSON>(&value)) {
      w.Raw(r->Text);
    } else {
      // bool is the one alternative the tests above have not covered, so std::get finds it here.
      w.Bool(std::get<bool>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeHello(const SessionInfo& info, int64_t ts) {
  json::Writer w(256);
  w.BeginObject();
  envelope(w, "hello", info.ID, 0, ts);
  w.Key("session");
  Write(w, info);
  w.EndObject();
  return w.Take();
}

std::string EncodeBye(std::string_view sessionID, int64_t ts) {
  json::Writer w(96);
  w.BeginObject();
  envelope(w, "bye", sessionID, 0, ts);
  w.EndObject();
  return w.Take();
}

Event UserMessage(std::string_view text, std::string_view promptID, int64_t ts) {
  Event e{.Type = "message", .TS = ts};
  e.Str("role", "user");
  addText(e, text);
  addPrompt(e, promptID);
  return e;
}

Event AssistantMessage(std::string_view messageID, std::string_view text, std::string_view promptID,
                       int64_t ts) {
  return streamedBlock("message", "assistant", messageID, text, promptID, ts);
}

Event AssistantUpdate(std::string_view messageID, std::string_view text, std::string_view promptID,
                      int64_t ts) {
  return streamedBlock("message_update", "assistant", messageID, text, promptID, ts);
}

Event ReasoningUpdate(std::string_view messageID, std::string_view text, std::string_view promptID,
                      int64_t ts) {
  return streamedBlock("message_update", "reasoning", messageID, text, promptID, ts);
}

Event ReasoningEvent(std::string_view messageID, std::string_view text, std::string_view promptID,
                     int64_t ts) {
  // The empty role leaves that member out; only the updates carry "reasoning" as a role.
  return streamedBlock("reasoning", "", messageID, text, promptID, ts);
}

Event StatusEvent(std::string_view state, std::string_view promptID, int64_t ts) {
  Event e{.Type = "status", .TS = ts};
  e.Str("state", state);
  addPrompt(e, promptID);
  return e;
}

Event AbortedEvent(std::string_view promptID, std::string_view text, int64_t ts) {
  Event e{.Type = "aborted", .TS = ts};
  addPrompt(e, promptID);
  if (!text.empty()) e.Str("text", text);
  return e;
}

Event ErrorEvent(std::string_view text, std::string_view promptID, int64_t ts) {
  Event e{.Type = "error", .TS = ts};
  addText(e, text);
  addPrompt(e, promptID);
  return e;
}

Event ToolCallEvent(std::string_view toolCallID, std::string_view name, std::string_view arguments,
                    std::string_view promptID, int64_t ts) {
  Event e{.Type = "tool_call", .TS = ts};
  e.Str("toolCallId", toolCallID).Str("name", name);
  std::optional<std::string> compact;
  // Tried only within the limit, so that an oversized text is not parsed just to be cut.
  if (arguments.size() <= maxTextBytes) compact = json::Compact(arguments);
  // Arguments that parse go in as a JSON value, others as a string, so a reader of "input" has to
  // expect both.
  if (compact && compact->size() <= maxTextBytes) {
    e.Raw("input", std::move(*compact));
  } else {
    size_t n = Utf8Cut(arguments, maxTextBytes);
    e.Str("input", arguments.substr(0, n));
    // Set only when bytes were left out, so short arguments that are not JSON normally go as a
    // string without the flag.
    if (n < arguments.size()) e.Bool("truncated", true);
  }
  addPrompt(e, promptID);
  return e;
}

Event ToolResultEvent(std::string_view toolCallID, std::string_view output, bool isError,
                      std::string_view promptID, int64_t ts) {
  Event e{.Type = "tool_result", .TS = ts};
  e.Str("toolCallId", toolCallID);
  size_t n = Utf8Cut(output, maxTextBytes);
  e.Str("output", output.substr(0, n));
  if (n < output.size()) e.Bool("truncated", true);
  e.Bool("isError", isError);
  addPrompt(e, promptID);
  return e;
}

void AddUsage(Event& e, int64_t in, int64_t out) {
  json::Writer w(64);
  w.BeginObject().Member("inputTokens", in).Member("outputTokens", out).EndObject();
  // Adds to the end of an event already built; a second call would write the "usage" key twice.
  e.Raw("usage", w.Take());
}

int64_t NowMillis() {
  using namespace std::chrono;
  // Wall-clock time, which can step back when the system clock is set.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

size_t Utf8Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) {
    // Whole text, unless it ends in the middle of a sequence (output read in chunks does).
    size_t i = s.size();
    size_t back = 0;
    // A UTF-8 sequence has at most three continuation bytes, so going back that far is enough to
    // reach the byte that starts it.
    while (i > 0 && back < 3 && isContinuation(s[i - 1])) {
      --i;
      ++back;
    }
    // Empty text, or nothing but continuation bytes: there is no lead byte to judge by, and s[i -
    // 1] would be out of range.
    if (i == 0) return s.size();
    auto lead = static_cast<unsigned char>(s[i - 1]);
    // The lead byte gives the sequence's length. For a, E2, 82, back is 1 and need is 3: one byte
    // is still to come, so the result is 1 and both bytes are held back. With AC added, all 4
    // bytes are kept.
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A complete sequence, or bytes that are not UTF-8 at all: keep them (the writer replaces
    // invalid bytes); only a sequence that more bytes could still complete is held back.
    if (need == 1 || back + 1 >= need) return s.size();
    return i - 1;
  }
  size_t n = limit;
  // s[n] is the first byte left out, and a continuation byte there means the cut falls inside a
  // character. With limit 5 and abcd followed by E2 82 AC, s[5] is 82, so n goes back to 4 and the
  // character is left out whole.
  for (int k = 0; k < 3 && n > 0 && isContinuation(s[n]); ++k)
    --n;
  // Avoids an empty prefix when the first character alone is longer than the limit: E2 82 AC with
  // limit 2 gives 2, a split character.
  return n == 0 ? limit : n;
}

}  // namespace velk::agent
