// The browser channel: accepting a browser, its queues, the batched write task, the read task
// that takes subscriptions, and removal.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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
    : hub(std::move(h)),
      conn(std::move(c)),
      flush_(conn->executor()),
      epoch_(std::chrono::steady_clock::now()) {}

size_t webClient::pendingLocked() const {
  return events_.size() + (list_.message ? 1 : 0) + (spawn_.message ? 1 : 0);
}

bool webClient::admitLocked() {
  if (dropped_) return false;
  if (pendingLocked() >= webMaxPending) {
    dropped_ = true;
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

bool webClient::takeIdleLocked() {
  bool idle = writerIdle_;
  writerIdle_ = false;
  return idle;
}

void webClient::wakeWriter() {
  asio::post(flush_.get_executor(), [self = shared_from_this()] { self->flush_.cancel(); });
}

void webClient::deliverLatest(latest& slot, std::shared_ptr<const std::string> message,
                              uint64_t gen) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Built before the one already delivered: it shows an older state.
    if (dropped_ || gen <= slot.gen) return;
    // Replacing a waiting one adds nothing to the queue, so it never counts against the limit.
    if (!slot.message && !admitLocked()) return;
    slot.message = std::move(message);
    slot.gen = gen;
    wake = takeIdleLocked();
  }
  if (wake) wakeWriter();
}

void webClient::deliverSessionList(std::shared_ptr<const std::string> message, uint64_t gen) {
  deliverLatest(list_, std::move(message), gen);
}

void webClient::deliverSpawnStatus(std::shared_ptr<const std::string> message, uint64_t gen) {
  deliverLatest(spawn_, std::move(message), gen);
}

void webClient::deliverEvents(const std::vector<detail::sharedEvent>& events) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : events) {
      if (e->sessionID != sub_) continue;
      if (!admitLocked()) break;
      events_.push_back(e);
      wake |= takeIdleLocked();
    }
    if (tickWait_ && pendingLocked() >= webFlushEarly) {
      // A browser that keeps up must not be cut off only because one tick brings more events
      // than the queue holds: flush now instead of at the tick.
      tickWait_ = false;
      wake = true;
    }
  }
  if (wake) wakeWriter();
}

void webClient::drop() {
  if (done_.exchange(true)) return;
  asio::post(flush_.get_executor(), [self = shared_from_this()] { self->flush_.cancel(); });
  conn->Close();
}

awaitable<void> webClient::writePump() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<const std::string>> control;
  std::vector<detail::sharedEvent> events;
  // The last tick wrote something: wait for the next one without being woken, as more is
  // likely on its way; a tick that finds nothing ends this.
  bool ticking = false;
  for (;;) {
    if (!ticking) {
      bool idle;
      {
        std::lock_guard lock(mu_);
        if (done_) co_return;
        idle = pendingLocked() == 0;
        writerIdle_ = idle;
      }
      if (idle) {
        // Nothing queued: sleep until a delivery wakes us, so idle browsers cost nothing.
        flush_.expires_at(asio::steady_timer::time_point::max());
        co_await flush_.async_wait(tuple_awaitable);
        continue;
      }
    }
    // Flush at the next tick of a 40 ms clock that started with the client, as a ticker would;
    // or at once when half the queue limit is reached (a delivery then cuts the wait short).
    bool wait;
    {
      std::lock_guard lock(mu_);
      wait = pendingLocked() < webFlushEarly;
      tickWait_ = wait;
    }
    if (wait) {
      auto now = std::chrono::steady_clock::now();
      auto ticks = (now - epoch_) / hub->webFlushPeriod + 1;
      flush_.expires_at(epoch_ + ticks * hub->webFlushPeriod);
      co_await flush_.async_wait(tuple_awaitable);
      std::lock_guard lock(mu_);
      tickWait_ = false;
    }
    if (done_) co_return;

    // The emptied vectors go back to the queues at the next swap, so deliveries reuse their
    // room instead of growing fresh ones at every tick.
    control.clear();
    events.clear();
    {
      std::lock_guard lock(mu_);
      // The session list and the spawn status go out before the events.
      if (list_.message) control.push_back(std::move(list_.message));
      if (spawn_.message) control.push_back(std::move(spawn_.message));
      list_.message.reset();
      spawn_.message.reset();
      events.swap(events_);
    }
    ticking = !control.empty() || !events.empty();
    for (const auto& m : control) {
      if (!co_await conn->WriteText(*m, writeWait)) {
        co_await hub->dropWeb(self);
        co_return;
      }
    }
    if (events.empty()) continue;
    for (const auto& batch : detail::encodeEventBatches(events)) {
      if (!co_await conn->WriteText(batch, writeWait)) {
        co_await hub->dropWeb(self);
        co_return;
      }
    }
  }
}

awaitable<void> webClient::readPump() {
  auto self = shared_from_this();
  conn->SetReadLimit(maxFrameSize);
  for (;;) {
    auto msg = co_await conn->Read();
    if (!msg) break;
    auto v = json::Parse(msg->data);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    std::string type = json::StringOr(o, "type");
    if (type != "subscribe" && type != "unsubscribe") continue;
    std::string id = type == "subscribe" ? json::StringOr(o, "sessionId") : std::string();
    {
      std::lock_guard lock(mu_);
      sub_ = id;
    }
    // Not under mu_: the two kinds of lock are never held together.
    hub->subscribe(self, std::move(id));
  }
  co_await hub->dropWeb(self);
}

awaitable<void> Hub::ServeWebWS(http::ResponseWriter&, http::Request& r) {
  auto ws = co_await r.UpgradeWebSocket(http::WebSocketOptions{});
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
  asio::co_spawn(
      ws->executor(), [c]() -> awaitable<void> { co_await c->writePump(); }, asio::detached);
  asio::co_spawn(
      ws->executor(), [c]() -> awaitable<void> { co_await c->readPump(); }, asio::detached);
  uint64_t gen = ++listGen_;
  auto list = detail::encodeSessionList(co_await SessionsView());
  c->deliverSessionList(std::make_shared<const std::string>(std::move(list)), gen);
}

void Hub::subscribe(const std::shared_ptr<webClient>& c, std::string id) {
  std::lock_guard lock(mu_);
  // A client already removed (its write failed) must not come back through the index.
  if (!webs_.contains(c)) return;
  unindexLocked(c);
  if (id.empty()) return;
  subs_[id].insert(c);
  c->indexedSub = std::move(id);
}

void Hub::unindexLocked(const std::shared_ptr<webClient>& c) {
  if (c->indexedSub.empty()) return;
  auto it = subs_.find(c->indexedSub);
  if (it != subs_.end()) {
    it->second.erase(c);
    if (it->second.empty()) subs_.erase(it);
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
