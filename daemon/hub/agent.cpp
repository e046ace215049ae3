// The agent channel: accepting an agent, its read loop and write task, hello, session_info,
// events, unregistering, and prompts and aborts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/uuid.h"
#include "hub/conn.h"
#include "hub/hub.h"

namespace velk {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- agentConn ----

agentConn::agentConn(std::shared_ptr<http::WebSocket> c)
    : conn(std::move(c)),
      wake_(conn->executor()),
      inboxWake_(conn->executor()),
      roomWake_(conn->executor()) {}

void agentConn::WakeLocked() {
  if (!writerIdle_) return;
  writerIdle_ = false;
  // The write task runs on the strand; its wait is cancelled there, after it has suspended.
  asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

bool agentConn::TryQueue(std::shared_ptr<const std::string> msg) {
  std::lock_guard lock(sendMu_);
  if (done_ || send_.size() >= agentSendQueue) return false;
  send_.push_back(std::move(msg));
  WakeLocked();
  return true;
}

awaitable<bool> agentConn::Queue(std::shared_ptr<const std::string> msg,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(sendMu_);
      if (done_) co_return false;
      if (send_.size() < agentSendQueue) {
        send_.push_back(std::move(msg));
        WakeLocked();
        co_return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer->expires_at(deadline);
      roomWaiters_.push_back(timer);
    }
    co_await timer->async_wait(tuple_awaitable);
    // The writer or drop may already have taken us off the list when waking us.
    std::lock_guard lock(sendMu_);
    roomWaiters_.remove(timer);
  }
}

void agentConn::drop() {
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(sendMu_);
    if (done_.exchange(true)) return;
    waiters.swap(roomWaiters_);
    writerIdle_ = true;
    WakeLocked();
  }
  for (auto& t : waiters)
    asio::post(t->get_executor(), [t] { t->cancel(); });
  conn->Close();
}

awaitable<void> agentConn::writePump() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<const std::string> msg;
    std::list<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(sendMu_);
      if (done_) co_return;
      if (send_.empty()) {
        writerIdle_ = true;
      } else {
        msg = std::move(send_.front());
        send_.pop_front();
        waiters.swap(roomWaiters_);
      }
    }
    for (auto& t : waiters)
      asio::post(t->get_executor(), [t] { t->cancel(); });
    if (!msg) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(tuple_awaitable);
      continue;
    }
    if (!co_await conn->WriteText(*msg, writeWait)) {
      drop();
      co_return;
    }
  }
}

awaitable<void> agentConn::readPump() {
  auto self = shared_from_this();
  for (;;) {
    while (!stopReading_ &&
           (inbox_.size() >= agentReadAhead || inboxBytes_ >= agentReadAheadBytes)) {
      readerWaiting_ = true;
      roomWake_.expires_at(asio::steady_timer::time_point::max());
      co_await roomWake_.async_wait(tuple_awaitable);
      readerWaiting_ = false;
    }
    if (stopReading_) break;
    auto msg = co_await conn->Read();
    if (!msg) break;
    inboxBytes_ += msg->data.size();
    inbox_.push_back(std::move(msg->data));
    // Timer operations take the reactor's one lock: none per message unless someone waits.
    if (takerWaiting_) inboxWake_.cancel();
  }
  readEnded_ = true;
  inboxWake_.cancel();
}

awaitable<std::deque<std::string>> agentConn::TakeMessages() {
  std::deque<std::string> out;
  while (inbox_.empty() && !readEnded_ && !done()) {
    takerWaiting_ = true;
    inboxWake_.expires_at(asio::steady_timer::time_point::max());
    co_await inboxWake_.async_wait(tuple_awaitable);
    takerWaiting_ = false;
  }
  // A dropped connection reads nothing more, also what was read ahead.
  if (done()) co_return out;
  out.swap(inbox_);
  inboxBytes_ = 0;
  if (readerWaiting_) roomWake_.cancel();
  co_return out;
}

void agentConn::StopReading() {
  stopReading_ = true;
  roomWake_.cancel();
}

// ---- accepting and reading ----

awaitable<void> Hub::ServeAgentWS(http::ResponseWriter&, http::Request& r) {
  auto ws = co_await r.UpgradeWebSocket(http::WebSocketOptions{});
  if (ws) co_await ServeAgent(std::move(ws), r.remoteAddr);
}

awaitable<void> Hub::ServeAgent(std::shared_ptr<http::WebSocket> ws, std::string remoteAddr) {
  auto c = std::make_shared<agentConn>(ws);
  c->remoteAddr = std::move(remoteAddr);
  metrics().agentsConnected.Add(1);
  asio::co_spawn(
      ws->executor(), [c]() -> awaitable<void> { co_await c->writePump(); }, asio::detached);
  co_await readAgentLoop(c);
  metrics().agentsConnected.Add(-1);
}

awaitable<void> Hub::readAgentLoop(std::shared_ptr<agentConn> c) {
  c->conn->SetReadLimit(maxFrameSize);
  asio::co_spawn(
      c->conn->executor(), [c]() -> awaitable<void> { co_await c->readPump(); }, asio::detached);
  bool registered = false;
  bool bye = false;
  // Events in a row are handled together: stored in one request, then relayed in order.
  std::vector<detail::frame> events;
  while (!bye) {
    auto msgs = co_await c->TakeMessages();
    if (msgs.empty()) break;
    for (auto& msg : msgs) {
      // Dropped (replaced, or a write failed): what was read ahead is not handled.
      if (c->done()) {
        bye = true;
        break;
      }
      auto f = detail::decodeFrame(std::move(msg));
      if (!f) {
        Log("hub: malformed frame from agent: {}", f.error());
        continue;
      }
      bool event = f->typ != "hello" && f->typ != "session_info" && f->typ != "bye";
      if (event) {
        events.push_back(std::move(*f));
        continue;
      }
      if (!events.empty()) co_await handleEvents(events);
      if (f->typ == "hello") {
        registered = true;
        co_await handleHello(c, *f);
      } else if (f->typ == "session_info") {
        co_await handleSessionInfo(*f);
      } else {
        bye = true;
        break;
      }
    }
    if (!events.empty()) co_await handleEvents(events);
  }
  c->StopReading();
  if (registered) co_await unregister(c);
  c->drop();
}

namespace {

// The "session" member of a hello or session_info, decoded; nullopt when it is missing, null,
// of the wrong shape, or has an empty id.
std::optional<SessionInfo> sessionOf(const std::string& raw) {
  auto v = json::Parse(raw);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  auto it = o.find("session");
  if (it == o.end() || !it->value().is_object()) return std::nullopt;
  auto info = DecodeSessionInfo(it->value().get_object());
  if (!info || info->ID.empty()) return std::nullopt;
  return std::move(*info);
}

}  // namespace

awaitable<void> Hub::handleHello(std::shared_ptr<agentConn> c, const detail::frame& f) {
  auto info = sessionOf(f.raw);
  if (!info) {
    Log("hub: hello without session payload from {}", f.sessionID);
    co_return;
  }
  std::string id = f.sessionID.empty() ? info->ID : f.sessionID;
  info->ID = id;
  std::string previous = c->sessionID;
  c->sessionID = id;

  bool leftPrevious = false;
  {
    std::lock_guard lock(mu_);
    if (!previous.empty() && previous != id) {
      // The connection moves to its new identifier; the old one must not stay online without
      // an agent behind it.
      auto it = agents_.find(previous);
      if (it != agents_.end() && it->second == c) {
        agents_.erase(it);
        leftPrevious = true;
      }
    }
    auto it = agents_.find(id);
    if (it != agents_.end() && it->second != c) it->second->drop();
    agents_[id] = c;
  }
  if (previous != id) Log("hub: agent connected: session {} from {}", id, c->remoteAddr);
  if (leftPrevious) {
    if (auto st = co_await store_->SetOnline(previous, false, use_awaitable); !st) {
      Log("hub: mark offline {}: {}", previous, st.error());
    }
  }

  if (auto st = co_await store_->UpsertSession(*info, use_awaitable); !st) {
    Log("hub: persist session {}: {}", id, st.error());
  }
  if (auto st = co_await store_->SetOnline(id, true, use_awaitable); !st) {
    Log("hub: mark online {}: {}", id, st.error());
  }
  int64_t lastSeq = 0;
  if (auto seq = co_await store_->LastSeq(id, use_awaitable); seq) {
    lastSeq = *seq;
  } else {
    Log("hub: lastSeq {}: {}", id, seq.error());
  }
  auto welcome =
      std::make_shared<const std::string>(detail::encodeWelcome(id, detail::NowMillis(), lastSeq));
  if (!c->TryQueue(std::move(welcome))) c->drop();
  co_await BroadcastSessionList();
}

awaitable<void> Hub::handleSessionInfo(const detail::frame& f) {
  auto info = sessionOf(f.raw);
  if (!info) co_return;
  std::string id = f.sessionID.empty() ? info->ID : f.sessionID;
  info->ID = id;
  if (auto st = co_await store_->UpsertSession(*info, use_awaitable); !st) {
    Log("hub: persist session_info {}: {}", id, st.error());
  }
  co_await BroadcastSessionList();
}

awaitable<void> Hub::handleEvents(std::vector<detail::frame>& frames) {
  std::erase_if(frames, [](const detail::frame& f) { return f.sessionID.empty(); });
  std::vector<Event> stored;
  std::vector<const detail::frame*> storedFrames;
  for (const auto& f : frames) {
    if (f.typ == "message_update") continue;
    stored.push_back(Event{f.sessionID, f.seq, f.ts, f.typ, f.raw});
    storedFrames.push_back(&f);
  }
  if (!stored.empty()) {
    auto results = co_await store_->RecordEvents(std::move(stored), use_awaitable);
    uint64_t appended = 0;
    for (size_t i = 0; i < storedFrames.size(); ++i) {
      const auto& f = *storedFrames[i];
      auto r = results.At(i);
      if (r.append) ++appended;
      if (!r.append) Log("hub: persist event {}#{}: {}", f.sessionID, f.seq, r.append.error());
      if (!r.touch) Log("hub: touch session {}: {}", f.sessionID, r.touch.error());
    }
    metrics().eventsStored.Inc(appended);
  }
  metrics().eventsRelayed.Inc(storedFrames.size());
  metrics().messageUpdatesRelayed.Inc(frames.size() - storedFrames.size());
  publishEvents(frames);
  frames.clear();
}

awaitable<void> Hub::unregister(std::shared_ptr<agentConn> c) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(c->sessionID);
    if (it != agents_.end() && it->second == c) {
      agents_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    Log("hub: agent disconnected: session {} from {}", c->sessionID, c->remoteAddr);
    if (auto st = co_await store_->SetOnline(c->sessionID, false, use_awaitable); !st) {
      Log("hub: mark offline {}: {}", c->sessionID, st.error());
    }
  }
  co_await BroadcastSessionList();
}

// ---- prompts and aborts ----

awaitable<Status> Hub::Prompt(std::string sessionID, std::string message) {
  std::string msg = detail::encodePrompt(sessionID, detail::NowMillis(), newUUID(), message);
  co_return co_await sendToAgent(sessionID, std::move(msg));
}

awaitable<Status> Hub::Abort(std::string sessionID) {
  std::string msg = detail::encodeAbort(sessionID, detail::NowMillis());
  co_return co_await sendToAgent(sessionID, std::move(msg));
}

awaitable<Status> Hub::sendToAgent(const std::string& sessionID, std::string message) {
  std::shared_ptr<agentConn> c;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(sessionID);
    if (it != agents_.end()) c = it->second;
  }
  if (!c) co_return Fail(ErrOffline());
  auto msg = std::make_shared<const std::string>(std::move(message));
  if (!co_await c->Queue(std::move(msg), promptSendTimeout)) co_return Fail(ErrOffline());
  co_return Status{};
}

}  // namespace velk
