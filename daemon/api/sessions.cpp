// The session endpoints: the list, a page of stored events, prompts and aborts, forgetting.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
#include "common/env.h"
#include "docker/docker.h"
#include "hub/hub.h"
#include "store/store.h"

namespace velk {

namespace {

constexpr int64_t defaultEventsAfter = 0;
constexpr int64_t defaultEventsLimit = 1000;
constexpr int64_t maxEventsLimit = 10000;
// Payload bytes one events page may hold beyond its first event: events are up to 1 MiB each,
// so a page of maxEventsLimit events could otherwise build gigabytes. A page cut short by it
// ends early; the client pages on from its last (or, backward, its first) event.
constexpr size_t maxEventsPageBytes = 16 << 20;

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

// The outcome of a command to a session's agent: offline answers 409.
void writeHubResult(http::ResponseWriter& w, const Status& st) {
  writeResult(w, st, {{ErrOffline(), 409, "session offline"}});
}

// The events as a JSON array of event objects.
std::string encodeEvents(const std::vector<Event>& events) {
  size_t bytes = 2;
  for (const auto& e : events)
    bytes += e.Payload.size() + e.SessionID.size() + e.Type.size() + 64;
  json::Writer jw(bytes);
  // Each payload is parsed into one reused scratch buffer. The arena is made anew per event:
  // release() keeps the size of its next block, which doubles with every overflow, so one
  // arena reused over many large payloads would soon ask for gigabytes.
  std::vector<unsigned char> scratch(16 << 10);
  jw.BeginArray();
  for (const auto& e : events) {
    boost::json::monotonic_resource arena(scratch.data(), scratch.size());
    detail::writeEventObject(jw, e, &arena);
  }
  jw.EndArray();
  return jw.Take();
}

// Events per piece of a long page. The store hands each piece over as soon as it is read, and
// threads of the blocking pool encode it while the store reads on.
constexpr size_t eventsPerPiece = 1000;

// The pieces of one events page and their encodings. Every piece is encoded exactly once, by a
// pool thread or by the thread that finishes the page, whichever takes it first; the finishing
// thread waits only for pieces others have begun, so the pool cannot deadlock on busy waiters.
// A backward page is read highest seq first: each piece is turned round before it is encoded
// and the pieces are joined last to first, so the page is ascending all the same.
class PageEncoding : public std::enable_shared_from_this<PageEncoding> {
 public:
  explicit PageEncoding(bool descending) : descending_(descending) {}

  // Called on the store's thread: keeps the piece and asks the pool to encode it.
  void Add(std::vector<Event> events) {
    size_t k = add(std::move(events));
    auto self = shared_from_this();
    boost::asio::post(BlockingPool(), [self, k] { self->encode(k); });
  }

  // Adds the last rows, encodes what nobody has begun, waits for the rest and joins the
  // pieces into the page's JSON array.
  std::string Finish(std::vector<Event> rest) {
    if (!rest.empty()) add(std::move(rest));
    size_t n = count();
    for (size_t k = 0; k < n; ++k)
      encode(k);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == pieces_.size(); });
    if (pieces_.empty()) return "[]";
    // A short page is one piece, already the whole array.
    if (pieces_.size() == 1) return std::move(pieces_[0]->text);
    size_t bytes = 0;
    for (const auto& p : pieces_)
      bytes += p->text.size();
    std::string text;
    text.reserve(bytes);
    text.push_back('[');
    for (size_t k = 0; k < pieces_.size(); ++k) {
      const auto& p = pieces_[descending_ ? pieces_.size() - 1 - k : k];
      // Each piece is a non-empty array: its elements go in without its brackets.
      if (text.size() > 1) text.push_back(',');
      text.append(p->text, 1, p->text.size() - 2);
    }
    text.push_back(']');
    return text;
  }

 private:
  struct Piece {
    std::vector<Event> events;
    std::string text;
    bool taken = false;
  };

  size_t add(std::vector<Event> events) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::make_unique<Piece>(Piece{.events = std::move(events)}));
    return pieces_.size() - 1;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return pieces_.size();
  }
  void encode(size_t k) {
    Piece* p;
    {
      std::lock_guard lock(mu_);
      p = pieces_[k].get();
      if (p->taken) return;
      p->taken = true;
    }
    if (descending_) std::reverse(p->events.begin(), p->events.end());
    std::string text = encodeEvents(p->events);
    std::vector<Event> events = std::move(p->events);
    std::lock_guard lock(mu_);
    p->text = std::move(text);
    if (++done_ == pieces_.size()) cv_.notify_all();
    // The rows are freed outside the lock, when events goes out of scope.
  }

  const bool descending_;
  std::mutex mu_;  // guards pieces_ (the vector and each piece's text and flag) and done_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Piece>> pieces_;
  size_t done_ = 0;
};

}  // namespace

http::awaitable<void> Api::handleSessions(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, co_await hub->SessionsView());
}

http::awaitable<void> Api::handleSessionEvents(http::ResponseWriter& w, http::Request& r) {
  EventRange range{
      .after = defaultEventsAfter, .limit = defaultEventsLimit, .maxBytes = maxEventsPageBytes};
  if (auto s = r.Query("after"); s && !s->empty()) {
    auto v = parseInt64(*s);
    if (!v || *v < 0) {
      writeError(w, 400, "invalid after");
      co_return;
    }
    range.after = *v;
  }
  // before=N asks for the page just below N: the newest events first, for a reader that opens
  // a long session at its end and goes back as it scrolls.
  if (auto s = r.Query("before"); s && !s->empty()) {
    auto v = parseInt64(*s);
    if (!v || *v < 0) {
      writeError(w, 400, "invalid before");
      co_return;
    }
    range.before = *v;
  }
  if (auto s = r.Query("limit"); s && !s->empty()) {
    auto v = parseInt64(*s);
    if (!v || *v < 1) {
      writeError(w, 400, "invalid limit");
      co_return;
    }
    range.limit = std::min(*v, maxEventsLimit);
  }
  auto page = std::make_shared<PageEncoding>(range.before.has_value());
  auto onPiece = [page](std::vector<Event> piece) { page->Add(std::move(piece)); };
  auto rest = co_await store->EventsPage(r.PathValue("id"), range, eventsPerPiece,
                                         std::move(onPiece), boost::asio::use_awaitable);
  if (!rest) {
    // Pieces already handed over are encoded and dropped with the last reference to page.
    writeError(w, 500, rest.error().message());
    co_return;
  }
  auto finish = [page, rest = std::move(*rest)]() mutable { return page->Finish(std::move(rest)); };
  writeJSONText(w, 200, co_await RunBlocking(std::move(finish)));
}

http::awaitable<void> Api::handlePrompt(http::ResponseWriter& w, http::Request& r) {
  auto message = co_await decodeRequiredString(w, r, "message");
  if (!message) co_return;
  std::string id = r.PathValue("id");
  Status st = co_await hub->Prompt(id, *message);
  if (st) spawn->NotePrompt(id);
  writeHubResult(w, st);
}

http::awaitable<void> Api::handleAbort(http::ResponseWriter& w, http::Request& r) {
  writeHubResult(w, co_await hub->Abort(r.PathValue("id")));
}

http::awaitable<void> Api::handleForgetSession(http::ResponseWriter& w, http::Request& r) {
  Status st = co_await hub->ForgetSession(r.PathValue("id"));
  writeResult(
      w, st,
      {{ErrOnline(), 409, "session online"}, {ErrUnknownSession(), 404, "session not found"}});
}

}  // namespace velk
