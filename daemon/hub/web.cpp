// The browser channel: accepting a browser, its queues, the batched write task, the read task
// that takes subscriptions, and removal.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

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

bool webClient::admitLocked() {
  if (state_ == state::ended) return false;
  if (pendingLocked() >= webMaxPending) {
    // A resting write task is stopped by the drop.
    state_ = state::ended;
    // Dropping closes a socket; the caller (an agent's read task, a broadcast) must not wait
    // for that.
    asio::post(conn->executor(), [self = shared_from_this()] {
      metrics().browsersDropped.Inc();
      Log("hub: browser {} dropped: {} messages queued and not yet sent", self->remoteAddr,
          webMaxPending);
      self->drop();
    });
    return false;
  }
  return true;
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
      if (!early || pendingLocked() < webFlushEarly) return kick::none;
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
      asio::co_spawn(conn->executor(), writeTask(shared_from_this()), asio::detached);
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
    if (!slot.message && !admitLocked()) return;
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
      if (!admitLocked()) break;
      events_.push_back(e);
      queued = true;
    }
    if (queued) k = queuedLocked(true);
  }
  act(k);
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
      } else if (pendingLocked() >= webFlushEarly) {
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
    if (!events.empty()) {
      for (const auto& batch : detail::encodeEventBatches(events)) {
        if (!co_await self->conn->WriteText(batch, writeWait)) {
          co_await self->hub->dropWeb(self);
          co_return;
        }
      }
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

// The executor under the strand ex, when it is one of the strands connections run on (the
// server's, a test's), so that the flush clock runs beside the connections rather than on the
// strand of one of them; ex itself otherwise.
template <class... Inner>
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  asio::any_io_executor out = ex;
  (void)((ex.target<asio::strand<Inner>>() &&
          (out = ex.target<asio::strand<Inner>>()->get_inner_executor(), true)) ||
         ...);
  return out;
}

asio::any_io_executor clockExecutor(const asio::any_io_executor& ex) {
  using io = asio::io_context::executor_type;
  using continuing =
      decltype(asio::prefer(std::declval<io>(), asio::execution::relationship.continuation));
  return unstranded<asio::any_io_executor, io, continuing>(ex);
}

}  // namespace

void webTicker::Add(std::weak_ptr<webClient> c, unsigned slot, const asio::any_io_executor& ex,
                    std::chrono::milliseconds period) {
  bool start;
  {
    std::lock_guard lock(mu_);
    due_[slot].push_back(std::move(c));
    ++waiting_;
    start = !std::exchange(running_, true);
  }
  if (start) asio::co_spawn(clockExecutor(ex), run(shared_from_this(), period), asio::detached);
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
  asio::co_spawn(ws->executor(), webClient::readTask(c), asio::detached);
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
