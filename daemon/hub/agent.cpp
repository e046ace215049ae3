// The agent channel: accepting an agent, its three tasks, hello, session_info,
// events, unregistering, and prompts and aborts.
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

// ---- agentConn ----

agentConn::agentConn(std::shared_ptr<http::WebSocket> c, std::string sc)
    : conn(std::move(c)),
      scope(std::move(sc)),
      writerWake_(std::make_shared<Wake>(conn->executor())),
      inboxWake_(std::make_shared<Wake>(conn->executor())),
      roomWake_(std::make_shared<Wake>(conn->executor())) {}

// A notification takes a strand post and the timer's lock: only a task that waits gets one.
bool agentConn::wakeReaderLocked() {
  if (reader_ != readerState::WaitingForRoom) return false;
  reader_ = readerState::Reading;
  return true;
}

bool agentConn::wakeTakerLocked() {
  if (taker_ != takerState::Waiting) return false;
  taker_ = takerState::Busy;
  return true;
}

bool agentConn::wakeWriterLocked() {
  if (writer_ != writerState::Idle) return false;
  writer_ = writerState::Busy;
  return true;
}

bool agentConn::done() {
  std::lock_guard lock(mu_);
  return state_ == connState::Dropped;
}

bool agentConn::TryQueue(std::shared_ptr<const std::string> msg) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == connState::Dropped || send_.size() >= agentSendQueue) return false;
    send_.push_back(std::move(msg));
    wake = wakeWriterLocked();
  }
  if (wake) writerWake_->Notify();
  return true;
}

awaitable<bool> agentConn::Queue(std::shared_ptr<const std::string> msg,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  // The writer and drop notify us from their own threads; a Wake is safe whatever executor the
  // caller runs on.
  std::shared_ptr<Wake> room;
  for (;;) {
    bool queued = false;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (state_ == connState::Dropped) co_return false;
      if (send_.size() < agentSendQueue) {
        send_.push_back(std::move(msg));
        queued = true;
        wake = wakeWriterLocked();
      } else {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        if (!room) room = std::make_shared<Wake>(ex);
        roomWaiters_.push_back(room);
      }
    }
    if (queued) {
      if (wake) writerWake_->Notify();
      co_return true;
    }
    co_await room->Wait(deadline);
    // The writer or drop may already have taken us off the list when notifying us.
    std::lock_guard lock(mu_);
    roomWaiters_.remove(room);
  }
}

void agentConn::drop() {
  std::list<std::shared_ptr<Wake>> waiters;
  bool reader = false;
  bool taker = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == connState::Dropped) return;
    state_ = connState::Dropped;
    waiters.swap(roomWaiters_);
    reader = wakeReaderLocked();
    taker = wakeTakerLocked();
  }
  // Unconditionally: a write task between its check and its wait ends at its next step.
  writerWake_->Notify();
  if (reader) roomWake_->Notify();
  if (taker) inboxWake_->Notify();
  for (auto& w : waiters)
    w->Notify();
  conn->Close();
}

awaitable<void> agentConn::writePump() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<const std::string> msg;
    std::list<std::shared_ptr<Wake>> waiters;
    {
      std::lock_guard lock(mu_);
      if (state_ == connState::Dropped) co_return;
      if (send_.empty()) {
        writer_ = writerState::Idle;
      } else {
        msg = std::move(send_.front());
        send_.pop_front();
        waiters.swap(roomWaiters_);
      }
    }
    for (auto& w : waiters)
      w->Notify();
    if (!msg) {
      conn->WritesPaused();
      co_await writerWake_->Wait();
      continue;
    }
    if (!co_await conn->WriteText(*msg, writeWait)) {
      drop();
      co_return;
    }
  }
}

awaitable<void> agentConn::readAhead() {
  auto self = shared_from_this();
  for (;;) {
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (reader_ == readerState::Stopping || state_ == connState::Dropped) break;
      full = inbox_.size() >= agentReadAhead || inboxBytes_ >= agentReadAheadBytes;
      reader_ = full ? readerState::WaitingForRoom : readerState::Reading;
    }
    if (full) {
      co_await roomWake_->Wait();
      continue;
    }
    auto msg = co_await conn->Read();
    if (!msg) break;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      inboxBytes_ += msg->data.size();
      inbox_.push_back(std::move(msg->data));
      wake = wakeTakerLocked();
    }
    if (wake) inboxWake_->Notify();
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    reader_ = readerState::Ended;
    wake = wakeTakerLocked();
  }
  if (wake) inboxWake_->Notify();
}

awaitable<std::deque<std::string>> agentConn::TakeMessages() {
  std::deque<std::string> out;
  for (;;) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      // A dropped connection reads nothing more, also what was read ahead.
      if (state_ == connState::Dropped) co_return out;
      if (!inbox_.empty()) {
        out.swap(inbox_);
        inboxBytes_ = 0;
        wake = wakeReaderLocked();
      } else if (reader_ == readerState::Ended) {
        co_return out;
      } else {
        taker_ = takerState::Waiting;
      }
    }
    if (!out.empty()) {
      if (wake) roomWake_->Notify();
      co_return out;
    }
    co_await inboxWake_->Wait();
  }
}

void agentConn::StopReading() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = reader_ == readerState::WaitingForRoom;
    if (reader_ != readerState::Ended) reader_ = readerState::Stopping;
  }
  if (wake) roomWake_->Notify();
}

// ---- accepting and reading ----

awaitable<void> Hub::ServeAgentWS(http::ResponseWriter&, http::Request& r, std::string scope) {
  auto ws = co_await r.UpgradeWebSocket(http::WebSocketOptions{});
  if (ws) co_await ServeAgent(std::move(ws), std::move(scope), r.remoteAddr);
}

awaitable<void> Hub::ServeAgent(std::shared_ptr<http::WebSocket> ws, std::string scope,
                                std::string remoteAddr) {
  auto c = std::make_shared<agentConn>(ws, std::move(scope));
  c->remoteAddr = std::move(remoteAddr);
  metrics().agentsConnected.Add(1);
  asio::co_spawn(
      ws->executor(), [c]() -> awaitable<void> { co_await c->writePump(); }, asio::detached);
  // The message-handling task runs on the connection's strand beside the other two, whatever
  // executor our caller runs on: the WebSocket is driven from its strand alone.
  auto loop = handleAgentMessages(c);
  co_await asio::co_spawn(ws->executor(), std::move(loop), use_awaitable);
  metrics().agentsConnected.Add(-1);
}

namespace {

std::optional<SessionInfo> sessionOf(const std::string& raw);

// The session a message would write to: the envelope's id, or for a hello or session_info
// without one its description's; empty when it names none (such a message changes nothing).
std::string targetSession(const detail::frame& f) {
  if (f.typ == "bye") return {};
  if (!f.sessionID.empty() || (f.typ != "hello" && f.typ != "session_info")) return f.sessionID;
  auto info = sessionOf(f.raw);
  return info ? info->ID : std::string();
}

}  // namespace

awaitable<void> Hub::handleAgentMessages(std::shared_ptr<agentConn> c) {
  c->conn->SetReadLimit(maxFrameSize);
  asio::co_spawn(
      c->conn->executor(), [c]() -> awaitable<void> { co_await c->readAhead(); }, asio::detached);
  bool registered = false;
  bool bye = false;
  bool refused = false;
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
      if (!c->scope.empty()) {
        // A session token never writes into another session: the message is dropped unseen and
        // the connection ends. Nothing of the token is logged.
        if (std::string target = targetSession(*f); !target.empty() && target != c->scope) {
          Log("hub: agent of session {} sent {} for session {}; closing", c->scope,
              f->typ.empty() ? "an event" : f->typ, target);
          refused = bye = true;
          break;
        }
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
  if (refused) co_await c->conn->CloseWith(policyViolation, writeWait);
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
    // A connection that a newer one has replaced while this hello waited (behind its events'
    // store write, say) must not take the identifier back: the newer connection wins. The
    // replacing hello drops us under mu_, so done() is exact here.
    if (c->done()) co_return;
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
