// The browser channel: accepting a browser, its queues, the batched write task, the read task
// that takes subscriptions, and removal.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/guard.h"
#include "common/json.h"
#include "common/log.h"
#include "common/metrics.h"
#include "hub/conn.h"
#include "hub/hub.h"

namespace velk {

namespace asio = boost::asio;
using asio::awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

webClient::webClient(std::shared_ptr<Hub> h, std::shared_ptr<http::WebSocket> c)
    : hub(std::move(h)), conn(std::move(c)), slot_(hub->ticker_->NextSlot()) {}

size_t webClient::pendingLocked() const {
  return events_.size() + (list_.message ? 1 : 0) + (spawn_.message ? 1 : 0);
}

bool webClient::earlyLocked() const {
  return pendingLocked() >= webFlushEarly || eventBytes_ >= webFlushEarlyBytes;
}

size_t webClient::QueuedBytes() {
  std::lock_guard lock(mu_);
  return eventBytes_;
}

bool webClient::admitLocked(size_t bytes) {
  if (state_ == state::ended) return false;
  size_t items = pendingLocked();
  if (items < webMaxPending && eventBytes_ + bytes <= webMaxPendingBytes) return true;
  // A resting write task is stopped below, a writing one ends at its next message.
  state_ = state::ended;
  size_t queued = eventBytes_;
  // The events go now: a browser that never reads must not keep them.
  events_.clear();
  eventBytes_ = 0;
  // Posted: the caller (an agent's handling task, a broadcast) must not wait for the close,
  // and holds mu_, which the close takes.
  asio::post(conn->executor(), [self = shared_from_this(), items, queued] {
    asio::co_spawn(self->conn->executor(), closeSlow(self, items, queued),
                   LogException{"hub: browser close"});
  });
  return false;
}

awaitable<void> webClient::closeSlow(std::shared_ptr<webClient> self, size_t items, size_t bytes) {
  metrics().browsersDropped.Inc();
  Log("hub: browser {} too slow: {} messages and {} bytes of events waiting (at most {} and {}); "
      "closing",
      self->remoteAddr, items, bytes, webMaxPending, webMaxPendingBytes);
  self->act(kick::stop);
  // After the write in flight: a browser that still reads learns why, and fills the gap from
  // the history when it comes back.
  co_await self->conn->CloseWith(tryAgainLater, writeWait, "too slow");
}

void webClient::listLocked() {
  if (listed_) return;
  listed_ = true;
  hub->ticker_->Add(weak_from_this(), slot_, conn->executor(), hub->webFlushPeriod_);
}

webClient::kick webClient::queuedLocked(bool early) {
  switch (state_) {
    case state::idle:
      state_ = state::queued;
      listLocked();
      return kick::none;
    case state::queued:
    case state::resting:
      // A browser that keeps up must not be cut off only because one tick brings more events
      // than the queue holds: flush now instead of at the tick.
      if (!early || !earlyLocked()) return kick::none;
      return std::exchange(state_, state::writing) == state::queued ? kick::start : kick::resume;
    case state::writing:
    case state::ended:
      return kick::none;
  }
  return kick::none;
}

void webClient::act(kick k) {
  switch (k) {
    case kick::none:
      return;
    case kick::start:
      asio::co_spawn(conn->executor(), writeTask(shared_from_this()),
                     [self = shared_from_this()](std::exception_ptr e) {
                       if (e) self->failed("write task", e);
                     });
      return;
    case kick::resume:
    case kick::stop: {
      std::move_only_function<void(bool)> task;
      {
        std::lock_guard lock(mu_);
        task = std::move(parked_);
      }
      // Empty when the task was resumed already (the drop after a tick, or the other way round).
      if (!task) return;
      asio::post(conn->executor(),
                 [task = std::move(task), go = k == kick::resume]() mutable { task(go); });
      return;
    }
  }
}

void webClient::tick() {
  kick k = kick::none;
  {
    std::lock_guard lock(mu_);
    listed_ = false;
    if (state_ == state::queued) {
      state_ = state::writing;
      k = kick::start;
    } else if (state_ == state::resting) {
      state_ = state::writing;
      k = kick::resume;
    }
  }
  act(k);
}

void webClient::deliverLatest(latest& slot, std::shared_ptr<const std::string> message,
                              uint64_t gen) {
  kick k;
  {
    std::lock_guard lock(mu_);
    // Built before the one already delivered: it shows an older state.
    if (state_ == state::ended || gen <= slot.gen) return;
    // Replacing a waiting one adds nothing to the queue, so it never counts against the limit.
    // Its bytes are shared by every browser and replaced, never piled up: not counted either.
    if (!slot.message && !admitLocked(0)) return;
    slot.message = std::move(message);
    slot.gen = gen;
    k = queuedLocked(false);
  }
  act(k);
}

void webClient::deliverSessionList(std::shared_ptr<const std::string> message, uint64_t gen) {
  deliverLatest(list_, std::move(message), gen);
}

void webClient::deliverSpawnStatus(std::shared_ptr<const std::string> message, uint64_t gen) {
  deliverLatest(spawn_, std::move(message), gen);
}

void webClient::deliverEvents(const std::vector<detail::sharedEvent>& events) {
  kick k = kick::none;
  {
    std::lock_guard lock(mu_);
    bool queued = false;
    for (const auto& e : events) {
      if (e->sessionID != sub_) continue;
      if (!admitLocked(e->raw.size())) break;
      events_.push_back(e);
      eventBytes_ += e->raw.size();
      queued = true;
    }
    if (queued) k = queuedLocked(true);
  }
  act(k);
}

bool webClient::ended() {
  std::lock_guard lock(mu_);
  return state_ == state::ended;
}

void webClient::failed(std::string_view task, std::exception_ptr e) {
  detail::LogGuardedFailure(fmt::format("hub: browser {} {}", remoteAddr, task), e);
  // Removed as if its connection had failed; the others get a fresh list.
  asio::co_spawn(conn->executor(), hub->dropWeb(shared_from_this()),
                 LogException{"hub: browser removal"});
}

void webClient::drop() {
  {
    std::lock_guard lock(mu_);
    state_ = state::ended;
  }
  act(kick::stop);
  conn->Close();
}

awaitable<bool> webClient::rest() {
  auto token = asio::use_awaitable;
  // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
  auto initiate = [this](auto handler) {
    bool go;
    {
      std::lock_guard lock(mu_);
      if (state_ == state::ended) {
        go = false;
      } else if (earlyLocked()) {
        go = true;
      } else {
        state_ = state::resting;
        parked_ = [handler = std::move(handler)](bool go) mutable { std::move(handler)(go); };
        listLocked();
        return;
      }
    }
    asio::post(conn->executor(),
               [handler = std::move(handler), go]() mutable { std::move(handler)(go); });
  };
  co_return co_await asio::async_initiate<decltype(token), void(bool)>(std::move(initiate), token);
}

awaitable<void> webClient::writeTask(std::shared_ptr<webClient> self) {
  std::vector<std::shared_ptr<const std::string>> control;
  std::vector<detail::sharedEvent> events;
  for (;;) {
    // The emptied vectors go back to the queue at the next swap, so deliveries reuse their room
    // instead of growing fresh ones at every flush.
    control.clear();
    events.clear();
    bool idle = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->state_ == state::ended) co_return;
      // The session list and the spawn status go out before the events.
      if (self->list_.message) control.push_back(std::move(self->list_.message));
      if (self->spawn_.message) control.push_back(std::move(self->spawn_.message));
      self->list_.message.reset();
      self->spawn_.message.reset();
      events.swap(self->events_);
      self->eventBytes_ = 0;
      if (control.empty() && events.empty()) {
        // A tick found nothing: the task ends until something is queued.
        self->state_ = state::idle;
        idle = true;
      }
    }
    if (idle) {
      self->conn->WritesPaused();
      co_return;
    }
    for (const auto& m : control) {
      if (!co_await self->conn->WriteText(*m, writeWait)) {
        co_await self->hub->dropWeb(self);
        co_return;
      }
    }
    // One message of bounded size at a time, so that a flush costs a browser one message's
    // copy, however much waited.
    for (size_t next = 0; next < events.size();) {
      std::string batch = detail::encodeEventBatch(events, next);
      if (!co_await self->conn->WriteText(batch, writeWait)) {
        co_await self->hub->dropWeb(self);
        co_return;
      }
      if (self->ended()) co_return;  // too slow: its close follows the write
    }
    if (!co_await self->rest()) co_return;
  }
}

awaitable<void> webClient::readTask(std::shared_ptr<webClient> self) {
  self->conn->SetReadLimit(maxFrameSize);
  for (;;) {
    auto msg = co_await self->conn->Read();
    if (!msg) break;
    auto v = json::Parse(msg->data);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    std::string type = json::StringOr(o, "type");
    if (type != "subscribe" && type != "unsubscribe") continue;
    std::string id = type == "subscribe" ? json::StringOr(o, "sessionId") : std::string();
    {
      std::lock_guard lock(self->mu_);
      self->sub_ = id;
    }
    // Not under mu_: the two kinds of lock are never held together.
    self->hub->subscribe(self, std::move(id));
  }
  co_await self->hub->dropWeb(self);
}

namespace {

template <class... Inner>
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  asio::any_io_executor out = ex;
  (void)((ex.target<asio::strand<Inner>>() &&
          (out = ex.target<asio::strand<Inner>>()->get_inner_executor(), true)) ||
         ...);
  return out;
}

}  // namespace

asio::any_io_executor detail::UnstrandedExecutor(const asio::any_io_executor& ex) {
  using io = asio::io_context::executor_type;
  using continuing =
      decltype(asio::prefer(std::declval<io>(), asio::execution::relationship.continuation));
  return unstranded<asio::any_io_executor, io, continuing>(ex);
}

void webTicker::Add(std::weak_ptr<webClient> c, unsigned slot, const asio::any_io_executor& ex,
                    std::chrono::milliseconds period) {
  bool start;
  {
    std::lock_guard lock(mu_);
    due_[slot].push_back(std::move(c));
    ++waiting_;
    start = !std::exchange(running_, true);
  }
  if (!start) return;
  auto clock = detail::UnstrandedExecutor(ex);
  // A clock that ended by an exception would leave every browser waiting for its tick: it is
  // logged, and the next browser that waits starts a new one.
  auto owner = [self = shared_from_this()](std::exception_ptr e) {
    if (!e) return;
    detail::LogGuardedFailure("hub: flush clock", e);
    std::lock_guard lock(self->mu_);
    self->running_ = false;
  };
  asio::co_spawn(clock, run(shared_from_this(), period), std::move(owner));
}

awaitable<void> webTicker::run(std::shared_ptr<webTicker> self, std::chrono::milliseconds period) {
  // One coroutine at a time runs the clock (running_), so its timer needs no strand.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto step =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(period) / webFlushSlots;
  std::vector<std::weak_ptr<webClient>> due;
  for (;;) {
    auto ticks = (std::chrono::steady_clock::now() - self->epoch_) / step + 1;
    timer.expires_at(self->epoch_ + ticks * step);
    co_await timer.async_wait(tuple_awaitable);
    due.clear();
    {
      std::lock_guard lock(self->mu_);
      // Nobody waits: the clock stops, so idle browsers cost nothing.
      if (self->waiting_ == 0) {
        self->running_ = false;
        co_return;
      }
      due.swap(self->due_[static_cast<size_t>(ticks % webFlushSlots)]);
      self->waiting_ -= due.size();
    }
    for (const auto& w : due) {
      if (auto c = w.lock()) c->tick();
    }
  }
}

awaitable<void> Hub::ServeWebWS(http::ResponseWriter&, http::Request& r) {
  // A browser mostly waits: no read buffer while it does.
  auto ws = co_await r.UpgradeWebSocket(http::WebSocketOptions{.readBufferSize = 0});
  if (ws) co_await ServeWeb(std::move(ws), r.remoteAddr);
}

awaitable<void> Hub::ServeWeb(std::shared_ptr<http::WebSocket> ws, std::string remoteAddr) {
  auto c = std::make_shared<webClient>(shared_from_this(), ws);
  c->remoteAddr = std::move(remoteAddr);
  {
    std::lock_guard lock(mu_);
    webs_.insert(c);
  }
  metrics().browsersConnected.Add(1);
  asio::co_spawn(ws->executor(), webClient::readTask(c), [c](std::exception_ptr e) {
    if (e) c->failed("read task", e);
  });
  // The first list is the one every browser was last sent, while it is current; otherwise the
  // list being built, or the next one, reaches this browser too, as it is among the browsers.
  std::shared_ptr<const std::string> list;
  uint64_t gen = 0;
  bool build = false;
  {
    std::lock_guard lock(listMu_);
    if (listBuilding_) {
      // The list being built may have read the store before this browser came: one more after.
      listWanted_ = true;
      // While the store fails, that one is a while coming: the last good list meanwhile.
      if (listFailing_ && lastList_) {
        list = lastList_;
        gen = lastListGen_;
      }
    } else if (lastList_) {
      list = lastList_;
      gen = lastListGen_;
    } else {
      build = true;
    }
  }
  if (list) c->deliverSessionList(std::move(list), gen);
  if (build) co_await BroadcastSessionList();
}

void Hub::subscribe(const std::shared_ptr<webClient>& c, std::string id) {
  std::lock_guard lock(mu_);
  // A client already removed (its write failed) must not come back through the index.
  if (!webs_.contains(c)) return;
  unindexLocked(c);
  if (id.empty()) return;
  auto& s = subs_[id];
  s.members.insert(c);
  s.list.reset();
  c->indexedSub = std::move(id);
}

void Hub::unindexLocked(const std::shared_ptr<webClient>& c) {
  if (c->indexedSub.empty()) return;
  auto it = subs_.find(c->indexedSub);
  if (it != subs_.end()) {
    it->second.members.erase(c);
    it->second.list.reset();
    if (it->second.members.empty()) subs_.erase(it);
  }
  c->indexedSub.clear();
}

awaitable<void> Hub::dropWeb(std::shared_ptr<webClient> c) {
  {
    std::lock_guard lock(mu_);
    if (webs_.erase(c) == 0) co_return;
    unindexLocked(c);
  }
  metrics().browsersConnected.Add(-1);
  c->drop();
  co_await BroadcastSessionList();
}

}  // namespace velk
