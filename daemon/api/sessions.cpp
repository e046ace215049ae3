// The session endpoints: the list, a page of stored events, prompts and aborts.
#include <charconv>

#include <boost/asio/use_awaitable.hpp>

#include "api/api.h"
#include "api/reply.h"
#include "common/env.h"
#include "hub/hub.h"
#include "store/store.h"

namespace velk {

namespace {

constexpr int64_t defaultEventsAfter = 0;
constexpr int64_t defaultEventsLimit = 1000;
constexpr int64_t maxEventsLimit = 10000;

// A decimal signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Offline answers 409, anything else 500.
void writeHubResult(http::ResponseWriter& w, const Status& st) {
  if (!st) {
    if (st.error().Is(ErrOffline())) {
      writeError(w, 409, "session offline");
    } else {
      writeError(w, 500, st.error().message());
    }
    return;
  }
  writeJSON(w, 200, okReply{});
}

}  // namespace

http::awaitable<void> Server::handleSessions(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, co_await hub->SessionsView());
}

http::awaitable<void> Server::handleSessionEvents(http::ResponseWriter& w, http::Request& r) {
  int64_t after = defaultEventsAfter;
  if (auto s = r.Query("after"); s && !s->empty()) {
    auto v = parseInt64(*s);
    if (!v || *v < 0) {
      writeError(w, 400, "invalid after");
      co_return;
    }
    after = *v;
  }
  int64_t limit = defaultEventsLimit;
  if (auto s = r.Query("limit"); s && !s->empty()) {
    auto v = parseInt64(*s);
    if (!v || *v < 1) {
      writeError(w, 400, "invalid limit");
      co_return;
    }
    limit = std::min(*v, maxEventsLimit);
  }
  auto events =
      co_await store->EventsAfter(r.PathValue("id"), after, limit, boost::asio::use_awaitable);
  if (!events) {
    writeError(w, 500, events.error().message());
    co_return;
  }
  json::Writer jw;
  jw.BeginArray();
  for (const auto& e : *events)
    detail::writeEventObject(jw, e);
  jw.EndArray();
  writeJSONText(w, 200, jw.str());
}

http::awaitable<void> Server::handlePrompt(http::ResponseWriter& w, http::Request& r) {
  std::string message;
  bool ok = co_await decodeBody(
      w, r, [&](const boost::json::object& o) { return readStringField(o, "message", message); });
  if (!ok) co_return;
  if (TrimSpace(message).empty()) {
    writeError(w, 400, "message required");
    co_return;
  }
  writeHubResult(w, co_await hub->Prompt(r.PathValue("id"), message));
}

http::awaitable<void> Server::handleAbort(http::ResponseWriter& w, http::Request& r) {
  writeHubResult(w, co_await hub->Abort(r.PathValue("id")));
}

}  // namespace velk
