/*
 * Cuts the body into lines, joins the data lines of an event, and merges the event's JSON into the
 * turn held in the object. Feed passes each ended line to line, a blank line makes dispatch hand
 * the gathered data to chunk, and chunk updates text, calls, finish reason and usage. Call Feed
 * for each piece of the body in order, then Finish once, as the last line or event may still be
 * held back. A failed status goes straight up through these calls.
 */
#include "agent/sse.h"

#include <boost/json.hpp>

#include "common/json.h"

namespace velk::agent {

namespace bj = boost::json;

Status StreamAssembler::Feed(std::string_view bytes) {
  received_ += bytes.size();
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    // No line break yet: the rest waits in partial_ for the next Feed. "data: {" followed by "}"
    // and a line break becomes the one line "data: {}".
    if (nl == std::string_view::npos) {
      if (partial_.size() + bytes.size() > maxEventBytes) {
        return Failf("model stream: a line longer than {} bytes", maxEventBytes);
      }
      partial_.append(bytes);
      return {};
    }
    std::string_view l = bytes.substr(0, nl);
    bytes.remove_prefix(nl + 1);
    Status st;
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
      // Emptied before the line is handled, since a moved-from string has no set value and
      // partial_.empty() decides how the next line is read.
      partial_.clear();
      st = line(whole);
    }
    if (!st) return st;
  }
  return {};
}

Status StreamAssembler::Finish() {
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto st = line(last); !st) return st;
  }
  return dispatch();
}

Status StreamAssembler::line(std::string_view l) {
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (l.empty()) return dispatch();
  if (l.front() == ':') return {};  // a comment (keep-alive)
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field != "data") return {};  // "event", "id", "retry": nothing for us
  // Second and later data lines join with a line break, which is the 1 in the sum. The first needs
  // no check, as its line was already held to maxEventBytes.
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
  if (!haveData_) return {};
  std::string data = std::move(data_);
  data_.clear();
  haveData_ = false;
  if (data == "[DONE]") {
    done_ = true;
    return {};
  }
  return chunk(data);
}

Status StreamAssembler::grow(size_t n) {
  // Callers count a piece before they append it, so the stored text never passes maxTurnBytes;
  // call names count too.
  turnBytes_ += n;
  if (turnBytes_ > maxTurnBytes)
    return Failf("model stream: a turn larger than {} bytes", maxTurnBytes);
  return {};
}

Status StreamAssembler::chunk(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) {
    ++malformed_;
    return {};
  }
  const auto& o = v->get_object();
  if (const bj::value* err = o.if_contains("error"); err && !err->is_null()) {
    std::string msg = err->is_object()   ? json::StringOr(err->get_object(), "message")
                      : err->is_string() ? std::string(err->get_string())
                                         : json::Encode(*err);
    if (msg.size() > 500) msg.resize(500);
    return Failf("model error: {}", msg);
  }
  // Read before choices, since the chunk that carries the usage may have an empty choices array
  // and return early below.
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
  const bj::value& c0 = choices->get_array()[0];
  if (!c0.is_object()) {
    ++malformed_;
    return {};
  }
  const auto& choice = c0.get_object();
  // Taken before delta is looked at, as a closing chunk may have none; an empty or absent reason
  // keeps the earlier one.
  if (std::string fr = json::StringOr(choice, "finish_reason"); !fr.empty()) finishReason_ = fr;
  const bj::value* delta = choice.if_contains("delta");
  if (!delta || !delta->is_object()) return {};
  const auto& d = delta->get_object();
  if (const bj::value* content = d.if_contains("content"); content && content->is_string()) {
    std::string_view piece = content->get_string();
    if (auto st = grow(piece.size()); !st) return st;
    text_.append(piece);
    if (!piece.empty()) onText_(piece);
  }
  const bj::value* tcs = d.if_contains("tool_calls");
  if (!tcs || !tcs->is_array()) return {};
  for (const auto& tcv : tcs->get_array()) {
    if (!tcv.is_object()) {
      ++malformed_;
      continue;
    }
    const auto& tc = tcv.get_object();
    std::string id = json::StringOr(tc, "id");
    // Servers that send each call whole leave out "index": a new "id" starts a new call.
    std::optional<int64_t> index;
    if (const bj::value* iv = tc.if_contains("index")) index = json::AsInt64(*iv);
    ToolCall* call = nullptr;
    // An index alone decides which call a piece belongs to. Without one, a piece with no id, or
    // with the last call's id, continues the last call.
    if (index) {
      for (size_t i = 0; i < calls_.size(); ++i) {
        if (indexes_[i] == *index) call = &calls_[i];
      }
    } else if (!calls_.empty() && (id.empty() || id == calls_.back().ID)) {
      call = &calls_.back();
    }
    if (!call) {
      if (calls_.size() == maxToolCallsPerTurn) {
        return Failf("model stream: more than {} tool calls in one turn", maxToolCallsPerTurn);
      }
      calls_.emplace_back();
      // A call without an index is filed under its position: the third one gets 2. Both vectors
      // must grow together, since the lookup above pairs them by position.
      indexes_.push_back(index ? *index : static_cast<int64_t>(calls_.size() - 1));
      call = &calls_.back();
    }
    if (!id.empty() && call->ID.empty()) call->ID = id;
    const bj::value* fn = tc.if_contains("function");
    if (!fn || !fn->is_object()) continue;
    const auto& f = fn->get_object();
    if (const bj::value* name = f.if_contains("name"); name && name->is_string()) {
      if (auto st = grow(name->get_string().size()); !st) return st;
      call->Name.append(name->get_string());
    }
    if (const bj::value* args = f.if_contains("arguments")) {
      std::string_view piece;
      std::string encoded;
      if (args->is_string()) {
        piece = args->get_string();
      } else if (!args->is_null()) {
        encoded = json::Encode(*args);  // some servers send the arguments as an object
        piece = encoded;
      }
      if (auto st = grow(piece.size()); !st) return st;
      call->Arguments.append(piece);
    }
  }
  return {};
}

}  // namespace velk::agent
