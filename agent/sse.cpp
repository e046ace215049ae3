/*
 * Builds one model turn from the bytes of a server-sent event stream. Feed cuts the bytes into
 * lines, line gathers an event's fields, and a blank line makes dispatch pass the gathered data to
 * chunk, which shares each delta out to reasoning, content and toolCalls. content is a state
 * machine over mode_: it splits off "<think>" blocks and holds back what may be a tool call
 * written as text. Finish or Abandon has to follow the last bytes, since both release what
 * pending_ and held_ still keep, but only Finish tries to read held text as calls.
 */
#include "agent/sse.h"

#include <array>

#include <boost/json.hpp>

#include "common/json.h"

namespace velk::agent {

namespace bj = boost::json;

namespace {

constexpr std::string_view thinkOpen = "<think>";
constexpr std::string_view thinkClose = "</think>";
// Where tool calls written as text begin.
constexpr std::array<std::string_view, 4> toolMarkers = {
    "<tool_call>", "<function=", "[TOOL_CALLS]", "<|python_tag|>"};
// Longest server error text kept.
constexpr size_t maxErrorTextBytes = 500;

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t'))
    ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The length of the longest end of s that is the start of tag (but not all of tag).
size_t partialTail(std::string_view s, std::string_view tag) {
  // A whole tag is the caller's to find, so the search starts one byte short of it and counts down
  // to get the longest match. For "abc</th" and "</think>" the lengths 7, 6 and 5 fail and 4 is
  // returned.
  for (size_t n = std::min(s.size(), tag.size() - 1); n > 0; --n) {
    if (s.substr(s.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

// The text of an error value: its "message" (with the "code" or "type" when they say more),
// else the value itself.
std::string errorText(const bj::value& err) {
  std::string msg;
  if (err.is_object()) {
    const auto& o = err.get_object();
    msg = json::StringOr(o, "message");
    // An object without a message is shown whole, as JSON, so that the user sees at least what the
    // server sent.
    if (msg.empty()) msg = json::Encode(err);
  } else if (err.is_string()) {
    msg = std::string(err.get_string());
  } else {
    msg = json::Encode(err);
  }
  if (msg.size() > maxErrorTextBytes) msg.resize(maxErrorTextBytes);
  return msg;
}

// One call from {"name": N, "arguments"|"parameters": {...} or "{...}"}.
std::optional<ToolCall> callFromObject(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  std::string name = json::StringOr(o, "name");
  if (name.empty()) return std::nullopt;
  const bj::value* args = o.if_contains("arguments");
  if (!args) args = o.if_contains("parameters");
  std::string text;
  // A call without arguments still gets an object, so Arguments built here is JSON object text in
  // every case.
  if (!args || args->is_null()) {
    text = "{}";
  } else if (args->is_object()) {
    text = json::Encode(*args);
  } else if (args->is_string()) {
    // Arguments given as a string are JSON inside JSON: they are parsed once more and must be an
    // object, or the call is refused.
    auto inner = json::Parse(args->get_string());
    if (!inner || !inner->is_object()) return std::nullopt;
    text = json::Encode(*inner);
  } else {
    return std::nullopt;
  }
  return ToolCall{.ID = "", .Name = std::move(name), .Arguments = std::move(text)};
}

// Calls from a JSON text that is one call object or a list of them.
bool callsFromJSON(std::string_view s, std::vector<ToolCall>& out) {
  auto v = json::Parse(trim(s));
  if (!v) return false;
  if (v->is_array()) {
    if (v->get_array().empty() || v->get_array().size() > maxToolCallsPerTurn) return false;
    for (const auto& e : v->get_array()) {
      auto c = callFromObject(e);
      // Calls already pushed stay in out on failure; ParseTextToolCalls then gives nullopt and
      // drops its whole result.
      if (!c) return false;
      out.push_back(std::move(*c));
    }
    return true;
  }
  auto c = callFromObject(*v);
  if (!c) return false;
  out.push_back(std::move(*c));
  return true;
}

// "<function=N>" then "<parameter=K>V</parameter>"... or a JSON object, then "</function>"
// (the closing tag may be missing at the end). s starts after "<function=".
bool callFromFunctionTag(std::string_view s, std::vector<ToolCall>& out) {
  size_t gt = s.find('>');
  if (gt == std::string_view::npos) return false;
  std::string name(trim(s.substr(0, gt)));
  if (name.empty()) return false;
  std::string_view body = s.substr(gt + 1);
  if (size_t end = body.find("</function>"); end != std::string_view::npos) {
    // 11 is the length of "</function>". Text behind the closing tag refuses the call; this can
    // happen only inside a "<tool_call>", because the untagged form is cut right after the closing
    // tag before it gets here.
    if (!trim(body.substr(end + 11)).empty()) return false;
    body = body.substr(0, end);
  }
  body = trim(body);
  if (body.starts_with('{')) {
    auto v = json::Parse(body);
    if (!v || !v->is_object()) return false;
    out.push_back({.ID = "", .Name = std::move(name), .Arguments = json::Encode(*v)});
    return true;
  }
  bj::object args;
  while (!body.empty()) {
    constexpr std::string_view open = "<parameter=", close = "</parameter>";
    if (!body.starts_with(open)) return false;
    body.remove_prefix(open.size());
    size_t kgt = body.find('>');
    size_t vend = body.find(close);
    if (kgt == std::string_view::npos || vend == std::string_view::npos || vend < kgt) {
      return false;
    }
    std::string key(trim(body.substr(0, kgt)));
    std::string_view raw = body.substr(kgt + 1, vend - kgt - 1);
    // A value on lines of its own: the line breaks around it are the format's, not the value's.
    if (raw.starts_with('\n')) raw.remove_prefix(1);
    // Just one line break goes from each end: "\n\nx\n" becomes "\nx".
    if (raw.ends_with('\n')) raw.remove_suffix(1);
    // Numbers and booleans are written bare; anything else is the string it reads as.
    auto typed = json::Parse(trim(raw));
    // "42" becomes a number and "true" a boolean, but "null", a quoted string or an object stays
    // the text as written.
    if (typed && (typed->is_number() || typed->is_bool())) {
      args[key] = *typed;
    } else {
      // A key given twice keeps its last value.
      args[key] = raw;
    }
    body = trimLeft(body.substr(vend + close.size()));
  }
  out.push_back({.ID = "", .Name = std::move(name), .Arguments = json::Encode(bj::value(args))});
  return true;
}

}  // namespace

// The start of the trimmed text chooses the format, and the reading is all or nothing: one
// unreadable call gives nullopt, so that the caller can show the text unchanged instead of running
// a part of it.
std::optional<TextToolCalls> ParseTextToolCalls(std::string_view text) {
  TextToolCalls r;
  std::string_view s = trim(text);
  if (s.starts_with("<tool_call>") || s.starts_with("<function=")) {
    // One or more tagged calls, each "<tool_call>...</tool_call>" or "<function=...>"; the
    // last one's closing tag may be missing (a stop word ate it). Text after the last is kept.
    while (!s.empty() && r.Calls.size() <= maxToolCallsPerTurn) {
      if (s.starts_with("<function=")) {
        size_t end = s.find("</function>");
        // Without a closing tag the call runs to the end of the text, and the loop ends after it.
        size_t stop = end == std::string_view::npos ? s.size() : end + 11;
        if (!callFromFunctionTag(s.substr(10, stop - 10), r.Calls)) return std::nullopt;
        s = trimLeft(s.substr(stop));
        continue;
      }
      // The first thing after a call that is not another call ends the loop and becomes Rest.
      if (!s.starts_with("<tool_call>")) break;
      s.remove_prefix(11);
      // When the closing tag is missing, end is npos and substr takes everything that is left.
      size_t end = s.find("</tool_call>");
      std::string_view inner = trim(s.substr(0, end));
      if (inner.starts_with("<function=")) {
        if (!callFromFunctionTag(inner.substr(10), r.Calls)) return std::nullopt;
      } else if (!callsFromJSON(inner, r.Calls)) {
        return std::nullopt;
      }
      s = end == std::string_view::npos ? std::string_view() : trimLeft(s.substr(end + 12));
    }
    r.Rest = std::string(s);
  } else if (s.starts_with("[TOOL_CALLS]")) {
    // A list after one marker, or "name[ARGS]{...}" after each of several.
    std::string_view after = trimLeft(s.substr(12));
    if (after.starts_with('[') || after.starts_with('{')) {
      if (!callsFromJSON(after, r.Calls)) return std::nullopt;
    } else {
      // The look at what follows the marker left s alone, so this loop starts at the first marker
      // again. "[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{}" gives a first piece "a[ARGS]{}", then
      // s continues at the second marker with b.
      while (!s.empty() && r.Calls.size() <= maxToolCallsPerTurn) {
        if (!s.starts_with("[TOOL_CALLS]")) return std::nullopt;
        s.remove_prefix(12);
        size_t next = s.find("[TOOL_CALLS]");
        std::string_view one = s.substr(0, next);
        size_t args = one.find("[ARGS]");
        if (args == std::string_view::npos) return std::nullopt;
        std::string name(trim(one.substr(0, args)));
        auto v = json::Parse(trim(one.substr(args + 6)));
        if (name.empty() || !v || !v->is_object()) return std::nullopt;
        r.Calls.push_back({.ID = "", .Name = std::move(name), .Arguments = json::Encode(*v)});
        s = next == std::string_view::npos ? std::string_view() : s.substr(next);
      }
    }
  } else if (s.starts_with("<|python_tag|>")) {
    while (!s.empty() && r.Calls.size() <= maxToolCallsPerTurn) {
      if (!s.starts_with("<|python_tag|>")) return std::nullopt;
      s.remove_prefix(14);
      size_t next = s.find("<|python_tag|>");
      // Each stretch between two markers has to be a complete JSON text of its own, a call object
      // or a list of them.
      if (!callsFromJSON(s.substr(0, next), r.Calls)) return std::nullopt;
      s = next == std::string_view::npos ? std::string_view() : s.substr(next);
    }
  } else if (s.starts_with('{') || s.starts_with('[')) {
    // Without a marker the whole text must be calls: {"answer": 1} has no "name" and so is no
    // call.
    if (!callsFromJSON(s, r.Calls)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The loops above run while the count is at most the limit, so one call too many can get in and
  // be noticed here.
  if (r.Calls.empty() || r.Calls.size() > maxToolCallsPerTurn) return std::nullopt;
  return r;
}

// Takes the stream in pieces cut anywhere, even inside a line. An error returns at once and leaves
// the rest of bytes unread.
Status StreamAssembler::Feed(std::string_view bytes) {
  received_ += bytes.size();
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before the append, so partial_ never grows beyond maxEventBytes even if no line
      // break ever comes.
      if (partial_.size() + bytes.size() > maxEventBytes) {
        return Failf("model stream: a line longer than {} bytes", maxEventBytes);
      }
      partial_.append(bytes);
      return {};
    }
    std::string_view l = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    Status st;
    // A line that lies wholly in this piece is handed on as a view, without a copy; only one begun
    // in an earlier piece goes through partial_.
    if (partial_.empty()) {
      if (l.size() > maxEventBytes) {
        return Failf("model stream: a line longer than {} bytes", maxEventBytes);
      }
      st = line(l);
    } else {
      if (partial_.size() + l.size() > maxEventBytes) {
        return Failf("model stream: a line longer than {} bytes", maxEventBytes);
      }
      partial_.append(l);
      std::string whole = std::move(partial_);
      partial_.clear();
      st = line(whole);
    }
    if (!st) return st;
  }
  return {};
}

// Ends the stream: reads what was left unterminated, then releases the text held back. If one of
// the first two steps fails, pending_ and held_ keep their contents, and Abandon can still release
// them.
Status StreamAssembler::Finish() {
  if (!partial_.empty()) {
    // The last line may lack its line break, and the last event its blank line, so both are
    // completed here. This must come before pending_ is read, as the event may add content to it.
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto st = line(last); !st) return st;
  }
  if (auto st = dispatch(); !st) return st;
  std::string rest = std::move(pending_);
  pending_.clear();
  switch (mode_) {
    case Content::Start:
    // What waits in these modes is the beginning of a tag that never came, such as "<thi", and so
    // is plain text after all.
    case Content::Text:
      emitText(rest);
      break;
    case Content::Think:
      emitReasoning(rest);  // never closed: the answer was all thinking
      break;
    case Content::Held: {
      std::string held = std::move(held_);
      held_.clear();
      // Held text is read as calls only when the server sent no structured ones; otherwise it goes
      // out as the text it is.
      if (calls_.empty()) {
        if (auto tc = ParseTextToolCalls(held)) {
          calls_ = std::move(tc->Calls);
          callsFromText_ = true;
          // Only what follows the calls is text; their markup never reaches onText_.
          emitText(tc->Rest);
          break;
        }
        // An answer that merely starts with "{" is text; a marker that cannot be read says
        // that the server is not parsing tool calls.
        std::string_view t = trimLeft(held);
        for (auto m : toolMarkers)
          unreadMarkup_ = unreadMarkup_ || t.starts_with(m);
      }
      emitText(held);
      break;
    }
  }
  mode_ = Content::Text;
  return {};
}

// Releases everything held back as it stands, without looking for calls in it. An unfinished line
// or event is not read. A second call in a row emits nothing, since both buffers are empty by
// then.
void StreamAssembler::Abandon() {
  std::string rest = std::move(pending_);
  pending_.clear();
  if (mode_ == Content::Think) {
    emitReasoning(rest);
  } else {
    emitText(rest);
  }
  emitText(held_);
  held_.clear();
  mode_ = Content::Text;
}

Status StreamAssembler::line(std::string_view l) {
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (l.empty()) return dispatch();
  if (l.front() == ':') return {};  // a comment (keep-alive)
  size_t colon = l.find(':');
  // Without a colon the whole line is the field name and the value is empty.
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
  // Only one space belongs to the format; more would be part of the value.
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "event") {
    // The mark stays until dispatch, so it holds whether the "event" line comes before or after
    // the data.
    errorEvent_ = errorEvent_ || value == "error";
    return {};
  }
  // Older llama.cpp servers send a failure as a field of its own: "error: {...}".
  if (field == "error") {
    // Goes on below, so that the value is gathered as the event's data and dispatch reports it.
    errorEvent_ = true;
  } else if (field != "data") {
    return {};  // "id", "retry": nothing for us
  }
  // Several data lines of one event are joined by line breaks, hence the extra byte in the check.
  // haveData_ is used rather than data_.empty(), so that an empty first "data:" line counts too.
  // The first value needs no check: Feed has already bounded its line.
  if (haveData_) {
    if (data_.size() + value.size() + 1 > maxEventBytes) {
      return Failf("model stream: an event longer than {} bytes", maxEventBytes);
    }
    data_.push_back('\n');
  }
  data_.append(value);
  haveData_ = true;
  return {};
}

Status StreamAssembler::dispatch() {
  if (!haveData_) {
    // An "event: error" without data reports nothing and must not mark the event after it.
    errorEvent_ = false;
    return {};
  }
  // The event's state is reset before any return, so the next event starts empty whatever becomes
  // of this one.
  std::string data = std::move(data_);
  data_.clear();
  haveData_ = false;
  if (errorEvent_) {
    errorEvent_ = false;
    auto v = json::Parse(data);
    if (!v) return Failf("{}{}", streamErrorPrefix, data.substr(0, maxErrorTextBytes));
    const bj::value* err = v->is_object() ? v->get_object().if_contains("error") : nullptr;
    // The failure may be wrapped in an "error" member or be the value itself.
    return Failf("{}{}", streamErrorPrefix, errorText(err ? *err : *v));
  }
  if (data == "[DONE]") {
    // Only noted: lines that follow are still read.
    done_ = true;
    return {};
  }
  return chunk(data);
}

// Adds to the turn's one running total, shared by reasoning, content, tool names and arguments.
// Callers ask before they store a piece, so a piece that breaks the limit is not kept.
Status StreamAssembler::grow(size_t n) {
  turnBytes_ += n;
  if (turnBytes_ > maxTurnBytes)
    return Failf("model stream: a turn larger than {} bytes", maxTurnBytes);
  return {};
}

// text_ and the listener get the same bytes in the same order. onText_ is called unchecked and so
// must be set, while onReasoning_ may be left out.
void StreamAssembler::emitText(std::string_view s) {
  if (s.empty()) return;
  text_.append(s);
  onText_(s);
}

void StreamAssembler::emitReasoning(std::string_view s) {
  if (s.empty()) return;
  reasoning_.append(s);
  if (onReasoning_) onReasoning_(s);
}

void StreamAssembler::content(std::string_view piece) {
  // Once something is held, the rest of the content joins it until Finish or Abandon.
  if (mode_ == Content::Held) {
    held_.append(piece);
    return;
  }
  pending_.append(piece);
  // Each pass either returns or changes mode_ and looks at the rest again, so one piece may cross
  // several modes: "<think>a</think>b" goes from Start to Think, emits a as reasoning, returns to
  // Start, then emits b in Text.
  for (;;) {
    switch (mode_) {
      case Content::Start: {
        // The white space an answer starts with (after its thinking, above all) is no text;
        // dropped at once, so that what waits here is never more than a "<think>".
        pending_.erase(0, pending_.size() - trimLeft(pending_).size());
        if (pending_.empty()) return;
        if (pending_.starts_with(thinkOpen)) {
          pending_.erase(0, thinkOpen.size());
          mode_ = Content::Think;
          continue;
        }
        // "<th" waits for more, while "<ta" can no longer become the tag and goes on as text.
        if (thinkOpen.starts_with(pending_)) return;  // it may still become "<think>"
        // An answer that starts with "{" may be a bare JSON call, which only the complete text can
        // show, so none of it is streamed.
        if (pending_.starts_with('{')) {
          held_ = std::move(pending_);
          pending_.clear();
          mode_ = Content::Held;
          return;
        }
        mode_ = Content::Text;
        continue;
      }
      case Content::Think: {
        size_t end = pending_.find(thinkClose);
        if (end == std::string::npos) {
          // The end of the piece may be the first part of the closing tag: of "ab</th" only "ab"
          // is emitted and "</th" stays for the next piece.
          size_t keep = partialTail(pending_, thinkClose);
          emitReasoning(std::string_view(pending_).substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
          return;
        }
        emitReasoning(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + thinkClose.size());
        // Back to Start rather than Text, so that white space after the thinking is dropped and a
        // further "<think>" is recognised.
        mode_ = Content::Start;
        continue;
      }
      case Content::Text: {
        // npos is the largest size_t, so std::min passes over markers that are absent and leaves
        // the earliest one present.
        size_t at = std::string::npos;
        for (auto m : toolMarkers)
          at = std::min(at, pending_.find(m));
        if (at != std::string::npos) {
          emitText(std::string_view(pending_).substr(0, at));
          // Held text begins exactly at the marker, where ParseTextToolCalls looks for it.
          held_ = pending_.substr(at);
          pending_.clear();
          mode_ = Content::Held;
          return;
        }
        // Keeps the longest end that could begin one of the markers: "see <tool" emits "see " and
        // keeps "<tool". A marker split between two pieces is found this way.
        size_t keep = 0;
        for (auto m : toolMarkers)
          keep = std::max(keep, partialTail(pending_, m));
        emitText(std::string_view(pending_).substr(0, pending_.size() - keep));
        pending_.erase(0, pending_.size() - keep);
        return;
      }
      case Content::Held:
        held_.append(pending_);
        pending_.clear();
        return;
    }
  }
}

Status StreamAssembler::chunk(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) {
    // An unreadable chunk is counted and skipped; it does not end the turn.
    ++malformed_;
    return {};
  }
  const auto& o = v->get_object();
  // A chunk may carry "error": null without having failed.
  if (const bj::value* err = o.if_contains("error"); err && !err->is_null()) {
    return Failf("{}{}", streamErrorPrefix, errorText(*err));
  }
  if (json::StringOr(o, "object") == "error")
    return Failf("{}{}", streamErrorPrefix, errorText(*v));
  // Read before the choices are looked at, because the chunk with the usage may have an empty
  // "choices" list. A later usage replaces an earlier one.
  if (const bj::value* u = o.if_contains("usage"); u && u->is_object()) {
    const auto& uo = u->get_object();
    int64_t in = json::Int64Or(uo, "prompt_tokens"), out = json::Int64Or(uo, "completion_tokens");
    if (in >= 0 && out >= 0) {
      usage_ = {in, out};
      hasUsage_ = true;
    }
  }
  const bj::value* choices = o.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return {};
  // Only the first choice is read.
  const bj::value& c0 = choices->get_array()[0];
  if (!c0.is_object()) {
    ++malformed_;
    return {};
  }
  const auto& choice = c0.get_object();
  if (std::string fr = json::StringOr(choice, "finish_reason"); !fr.empty()) finishReason_ = fr;
  const bj::value* delta = choice.if_contains("delta");
  if (!delta || !delta->is_object()) return {};
  const auto& d = delta->get_object();
  // The first of the two fields with text wins, so a server that sends the same reasoning under
  // both names does not have it doubled.
  for (std::string_view field : {"reasoning_content", "reasoning"}) {
    const bj::value* r = d.if_contains(field);
    if (!r || !r->is_string()) continue;
    std::string_view piece = r->get_string();
    if (piece.empty()) continue;
    if (auto st = grow(piece.size()); !st) return st;
    // The first name seen is kept for the whole turn.
    if (reasoningField_.empty()) reasoningField_ = std::string(field);
    emitReasoning(piece);
    break;
  }
  // Comes after the reasoning, so a delta with both emits its reasoning first.
  if (const bj::value* c = d.if_contains("content"); c && c->is_string()) {
    std::string_view piece = c->get_string();
    if (auto st = grow(piece.size()); !st) return st;
    if (!piece.empty()) content(piece);
  }
  if (const bj::value* tcs = d.if_contains("tool_calls"); tcs && tcs->is_array()) {
    return toolCalls(*tcs);
  }
  return {};
}

// Merges the deltas of structured calls into calls_. Each delta is first matched to a call by
// index, or by id when it has no index; then its id, name and arguments are added to that call.
Status StreamAssembler::toolCalls(const bj::value& tcs) {
  for (const auto& tcv : tcs.get_array()) {
    if (!tcv.is_object()) {
      ++malformed_;
      continue;
    }
    const auto& tc = tcv.get_object();
    const bj::value* fn = tc.if_contains("function");
    const bj::object* f = fn && fn->is_object() ? &fn->get_object() : nullptr;
    std::string id = json::StringOr(tc, "id");
    if (id.empty() && f) id = json::StringOr(*f, "id");  // llama.cpp before mid-2025
    // Servers that send each call whole leave out "index": a new "id" starts a new call.
    std::optional<int64_t> index;
    if (const bj::value* iv = tc.if_contains("index")) index = json::AsInt64(*iv);
    ToolCall* call = nullptr;
    if (index) {
      // Searched from the newest call back, which matters when indexes repeat. With calls a and b
      // both numbered 0, b's first delta finds a, differs in id and starts a new call; a later
      // delta 0 without an id then finds b.
      for (size_t i = calls_.size(); i-- > 0 && !call;) {
        if (indexes_[i] == *index) call = &calls_[i];
      }
      // The same index with another id: a parallel call of a server that numbers all calls 0.
      if (call && !id.empty() && !call->ID.empty() && id != call->ID) call = nullptr;
    } else if (!calls_.empty() && (id.empty() || id == calls_.back().ID)) {
      call = &calls_.back();
    }
    if (!call) {
      if (calls_.size() == maxToolCallsPerTurn) {
        return Failf("model stream: more than {} tool calls in one turn", maxToolCallsPerTurn);
      }
      calls_.emplace_back();
      // indexes_ runs parallel to calls_, so both must grow together. A call without an index is
      // filed under its position.
      indexes_.push_back(index ? *index : static_cast<int64_t>(calls_.size() - 1));
      call = &calls_.back();
    }
    // The id may come after the call's first delta; once set it is not replaced.
    if (!id.empty() && call->ID.empty()) call->ID = id;
    if (!f) continue;
    if (const bj::value* name = f->if_contains("name"); name && name->is_string()) {
      std::string_view n = name->get_string();
      // A server that repeats the whole name in every delta sends the one held.
      if (n != call->Name) {
        if (auto st = grow(n.size()); !st) return st;
        call->Name.append(n);
      }
    }
    if (const bj::value* args = f->if_contains("arguments")) {
      std::string_view piece;
      // piece may point into encoded, which therefore has to live until the append below.
      std::string encoded;
      if (args->is_string()) {
        piece = args->get_string();
      } else if (!args->is_null()) {
        encoded = json::Encode(*args);  // some servers send the arguments as an object
        piece = encoded;
      }
      if (auto st = grow(piece.size()); !st) return st;
      // Pieces are joined unread, since a single fragment need not be valid JSON.
      call->Arguments.append(piece);
    }
  }
  return {};
}

}  // namespace velk::agent
