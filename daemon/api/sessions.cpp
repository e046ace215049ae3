// The session endpoints: the list, a page of stored events, prompts and aborts, forgetting.
#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "api/api.h"
#include "api/reply.h"
#include "common/blocking.h"
#include "common/env.h"
#include "common/log.h"
#include "common/wake.h"
#include "docker/docker.h"
#include "hub/hub.h"
#include "review/review.h"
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

// The scratch buffer each payload is parsed into: an arena this size holds the parsed form of
// a typical payload without asking the heap for more.
constexpr size_t eventScratchBytes = 16 << 10;

// The events as a JSON array of event objects.
std::string encodeEvents(const EventRows& events) {
  json::Writer jw(2 + events.TextBytes() + events.size() * (events.SessionID().size() + 64));
  // Each payload is parsed into one reused scratch buffer. The arena is made anew per event:
  // release() keeps the size of its next block, which doubles with every overflow, so one
  // arena reused over many large payloads would soon ask for gigabytes.
  std::vector<unsigned char> scratch(eventScratchBytes);
  jw.BeginArray();
  for (size_t i = 0; i < events.size(); ++i) {
    boost::json::monotonic_resource arena(scratch.data(), scratch.size());
    detail::writeEventObject(jw, events[i], &arena);
  }
  jw.EndArray();
  return jw.Take();
}

// Events per piece of a long page. The store hands each piece over as soon as it is read, and
// threads of the blocking pool encode it while the store reads on.
constexpr size_t eventsPerPiece = 1000;

// The pieces of one events page and their encodings. The store hands each piece over as it
// reads on, and a pool thread encodes it; the reply takes the encodings in page order as they
// are done, so that a long page is on its way while its last rows are still being read. A
// backward page is read highest seq first: each piece is turned round before it is encoded and
// the pieces are taken last to first once all are done, so the page is ascending all the same.
class PageEncoding : public std::enable_shared_from_this<PageEncoding> {
 public:
  PageEncoding(bool descending, boost::asio::any_io_executor ex)
      : descending_(descending), wake_(std::make_shared<Wake>(std::move(ex))) {}

  // Called on the store's thread: keeps the piece and asks the pool to encode it.
  void Add(EventRows events) {
    size_t k;
    {
      std::lock_guard lock(mu_);
      k = addLocked(std::move(events));
    }
    encodeLater(k);
  }

  // The store's answer: the rows after the last piece, or why the page failed.
  void End(Result<EventRows> rest) {
    std::optional<size_t> k;
    {
      std::lock_guard lock(mu_);
      if (!rest) {
        failed_ = rest.error();
      } else if (!rest->empty()) {
        k = addLocked(std::move(*rest));
      }
      ended_ = true;
    }
    if (k) encodeLater(*k);
    wake_->Notify();
  }

  // The next part of the page's JSON array, nullopt after the last, or the store's failure.
  // One reader at a time.
  http::awaitable<Result<std::optional<std::string>>> Next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (failed_) co_return Fail(*failed_);
        if (auto part = takeLocked()) co_return std::move(*part);
        if (closed_) co_return std::nullopt;
      }
      co_await wake_->Wait();
    }
  }

  // True when every part is ready: the reply need not wait for any.
  bool Done() {
    std::lock_guard lock(mu_);
    return failed_ || (ended_ && done_ == pieces_.size());
  }

 private:
  struct Piece {
    EventRows events;
    std::string text;
    bool encoded = false;
  };

  size_t addLocked(EventRows events) {
    pieces_.push_back(std::make_unique<Piece>(Piece{.events = std::move(events)}));
    return pieces_.size() - 1;
  }

  // Each piece is posted once, so its pool task alone touches its rows until it is encoded.
  void encodeLater(size_t k) {
    boost::asio::post(BlockingPool(), [self = shared_from_this(), k] { self->encode(k); });
  }

  void encode(size_t k) {
    Piece* p;
    {
      std::lock_guard lock(mu_);
      p = pieces_[k].get();
    }
    if (descending_) p->events.Reverse();
    std::string text = encodeEvents(p->events);
    EventRows events = std::move(p->events);
    {
      std::lock_guard lock(mu_);
      p->text = std::move(text);
      p->encoded = true;
      ++done_;
    }
    wake_->Notify();
    // The rows are freed outside the lock, when events goes out of scope.
  }

  // The next part if it is ready. Each piece is a non-empty array: the first keeps its "[", the
  // others put a "," in its place, and every one loses its "]", which closes the page last.
  std::optional<std::string> takeLocked() {
    if (closed_) return std::nullopt;
    bool all = ended_ && done_ == pieces_.size();
    if (next_ == pieces_.size()) {
      if (!all) return std::nullopt;
      closed_ = true;
      return std::string(pieces_.empty() ? "[]" : "]");
    }
    // A backward page goes out only once it is whole: its first part is read last.
    if (descending_ && !all) return std::nullopt;
    Piece& p = *pieces_[descending_ ? pieces_.size() - 1 - next_ : next_];
    if (!p.encoded) return std::nullopt;
    std::string text = std::move(p.text);
    if (next_ > 0) text.front() = ',';
    text.pop_back();
    ++next_;
    return text;
  }

  const bool descending_;
  const std::shared_ptr<Wake> wake_;  // notified on every piece done and at the end
  std::mutex mu_;                     // guards everything below, and each piece's text and flags
  std::vector<std::unique_ptr<Piece>> pieces_;
  size_t done_ = 0;  // pieces encoded
  bool ended_ = false;
  std::optional<Error> failed_;
  size_t next_ = 0;      // of the parts in page order, the next to be taken
  bool closed_ = false;  // the closing part was taken
};

}  // namespace

http::awaitable<void> Api::handleSessions(http::ResponseWriter& w, http::Request&) {
  // A store that fails is not an empty list: 500 with its error ("list sessions: ...").
  auto sessions = co_await hub->SessionsView();
  if (!sessions) {
    writeError(w, 500, "list sessions: " + sessions.error().message());
    co_return;
  }
  writeJSON(w, 200, *sessions);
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
  auto page = std::make_shared<PageEncoding>(range.before.has_value(),
                                             co_await boost::asio::this_coro::executor);
  auto onPiece = [page](EventRows piece) { page->Add(std::move(piece)); };
  auto onEnd = [page](Result<EventRows> rest) { page->End(std::move(rest)); };
  store->EventsPage(r.PathValue("id"), range, eventsPerPiece, std::move(onPiece),
                    boost::asio::bind_executor(BlockingPool(), std::move(onEnd)));
  // A failure before the first part is answered as such; pieces already handed over are
  // encoded and dropped with the last reference to page.
  auto first = co_await page->Next();
  if (!first) {
    writeError(w, 500, first.error().message());
    co_return;
  }
  std::vector<std::string> parts;
  parts.push_back(std::move(**first));
  if (page->Done()) {
    // A short page, or one that was quicker to make than to wait for: sent whole.
    for (;;) {
      auto part = co_await page->Next();
      if (!part) {
        writeError(w, 500, part.error().message());
        co_return;
      }
      if (!*part) break;
      parts.push_back(std::move(**part));
    }
    writeJSONText(w, 200, std::move(parts));
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteOwned(std::move(parts.front()));
  // The rest goes out as it is encoded, and the line end that follows every JSON reply last.
  w.Stream([page, ended = false]() mutable -> http::awaitable<Result<std::string>> {
    if (ended) co_return std::string();
    auto part = co_await page->Next();
    if (!part) co_return Fail(part.error());
    if (*part) co_return std::move(**part);
    ended = true;
    co_return std::string("\n");
  });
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
  if (st && reviews) {
    // The session's copy of its repository goes with it.
    auto forget = [rv = reviews, id = r.PathValue("id")] { return rv->Forget(id); };
    if (auto gone = co_await RunBlocking(std::move(forget)); !gone) {
      Log("review: forget session {}: {}", r.PathValue("id"), gone.error());
    }
  }
  writeResult(
      w, st,
      {{ErrOnline(), 409, "session online"}, {ErrUnknownSession(), 404, "session not found"}});
}

}  // namespace velk
