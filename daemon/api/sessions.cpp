// The session endpoints: the list, a page of stored events, prompts and aborts.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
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

// Writes events[first, last) as event objects separated by commas, without brackets.
void writeEventRange(std::string& out, const std::vector<Event>& events, size_t first,
                     size_t last) {
  size_t bytes = 0;
  for (size_t i = first; i < last; ++i) {
    bytes += events[i].Payload.size() + events[i].SessionID.size() + events[i].Type.size() + 64;
  }
  json::Writer jw(bytes + 2);
  // Each payload is parsed into one reused scratch buffer. The arena is made anew per event:
  // release() keeps the size of its next block, which doubles with every overflow, so one
  // arena reused over many large payloads would soon ask for gigabytes.
  std::vector<unsigned char> scratch(16 << 10);
  jw.BeginArray();
  for (size_t i = first; i < last; ++i) {
    boost::json::monotonic_resource arena(scratch.data(), scratch.size());
    detail::writeEventObject(jw, events[i], &arena);
  }
  jw.EndArray();
  std::string_view text = jw.str();
  out.append(text.substr(1, text.size() - 2));
}

// Events per piece when a page is encoded on several threads.
constexpr size_t eventsPerPiece = 1000;
// Most threads one page is encoded on.
constexpr size_t maxPagePieces = 8;

// The whole reply of the events endpoint. Long pages are cut into pieces that threads of the
// blocking pool encode side by side. The calling thread encodes pieces too and waits only for
// pieces other threads have already begun, so the pool cannot deadlock on busy waiters.
std::string encodeEventsPage(const std::vector<Event>& events) {
  size_t pieces = std::clamp<size_t>(events.size() / eventsPerPiece, 1,
                                     std::min<size_t>(maxPagePieces, UsableCPUs()));
  struct Work {
    const std::vector<Event>* events;
    size_t pieces;
    std::vector<std::string> out;
    std::atomic<size_t> next{0};
    std::mutex mu;  // guards done
    std::condition_variable cv;
    size_t done = 0;
    void Run() {
      for (size_t k; (k = next.fetch_add(1)) < pieces;) {
        size_t n = events->size();
        writeEventRange(out[k], *events, n * k / pieces, n * (k + 1) / pieces);
        std::lock_guard lock(mu);
        if (++done == pieces) cv.notify_all();
      }
    }
  };
  auto work = std::make_shared<Work>();
  work->events = &events;
  work->pieces = pieces;
  work->out.resize(pieces);
  for (size_t k = 1; k < pieces; ++k) {
    boost::asio::post(BlockingPool(), [work] { work->Run(); });
  }
  work->Run();
  {
    std::unique_lock lock(work->mu);
    work->cv.wait(lock, [&] { return work->done == pieces; });
  }
  size_t bytes = 2;
  for (const auto& piece : work->out)
    bytes += piece.size() + 1;
  std::string text;
  text.reserve(bytes + 1);
  text.push_back('[');
  for (size_t k = 0; k < pieces; ++k) {
    if (k && !work->out[k].empty() && text.size() > 1) text.push_back(',');
    text.append(work->out[k]);
  }
  text.push_back(']');
  return text;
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
  auto page = std::make_shared<std::vector<Event>>(std::move(*events));
  auto encode = [page] { return encodeEventsPage(*page); };
  writeJSONText(w, 200, co_await RunBlocking(std::move(encode)));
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
