// The agent channel: accepting an agent, its three tasks, the read-ahead budget, hello,
// session_info, events and their store retries, unregistering, and prompts and aborts.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/guard.h"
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
using clock = std::chrono::steady_clock;

// ---- readBudget ----

bool readBudget::TryTake(size_t n, const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mu_);
  if (waiters_.empty() && (used_ == 0 || used_ + n <= limit_)) {
    used_ += n;
    return true;
  }
  w->need = n;
  w->granted = false;
  waiters_.push_back(w);
  return false;
}

bool readBudget::Granted(const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mu_);
  return w->granted;
}

size_t readBudget::Cancel(const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mu_);
  if (w->granted) return w->need;
  std::erase(waiters_, w);
  return 0;
}

void readBudget::Give(size_t n) {
  std::vector<std::shared_ptr<Wake>> wake;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    while (!waiters_.empty()) {
      auto& w = waiters_.front();
      if (used_ != 0 && used_ + w->need > limit_) break;
      used_ += w->need;
      w->granted = true;
      wake.push_back(w->wake);
      waiters_.pop_front();
    }
  }
  for (auto& w : wake)
    w->Notify();
}

size_t readBudget::Used() {
  std::lock_guard lock(mu_);
  return used_;
}

// ---- agentConn ----

agentConn::agentConn(std::shared_ptr<http::WebSocket> c, std::string sc,
                     std::shared_ptr<readBudget> budget)
    : conn(std::move(c)),
      scope(std::move(sc)),
      writerWake_(std::make_shared<Wake>(conn->executor())),
      inboxWake_(std::make_shared<Wake>(conn->executor())),
      roomWake_(std::make_shared<Wake>(conn->executor())),
      budget_(std::move(budget)) {}

agentConn::~agentConn() {
  if (held_) budget_->Give(held_);
}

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

std::string agentConn::EndReason() {
  std::lock_guard lock(mu_);
  return endReason_;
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
  auto deadline = clock::now() + timeout;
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
        if (clock::now() >= deadline) co_return false;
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

void agentConn::drop(std::string why) {
  std::list<std::shared_ptr<Wake>> waiters;
  bool reader = false;
  bool taker = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == connState::Dropped) return;
    state_ = connState::Dropped;
    if (endReason_.empty()) endReason_ = std::move(why);
    waiters.swap(roomWaiters_);
    reader = reader_ == readerState::WaitingForRoom || reader_ == readerState::WaitingForBudget;
    if (reader) reader_ = readerState::Reading;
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
    if (auto st = co_await conn->WriteText(*msg, writeWait); !st) {
      drop(fmt::format("a write failed: {}", st.error()));
      co_return;
    }
  }
}

awaitable<bool> agentConn::takeBudget() {
  auto w = std::make_shared<readBudget::waiter>();
  w->wake = roomWake_;
  if (budget_->TryTake(maxFrameSize, w)) co_return true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (state_ == connState::Dropped || reader_ == readerState::Stopping) break;
      reader_ = readerState::WaitingForBudget;
    }
    if (budget_->Granted(w)) {
      std::lock_guard lock(mu_);
      if (reader_ == readerState::WaitingForBudget) reader_ = readerState::Reading;
      co_return true;
    }
    co_await roomWake_->Wait();
  }
  // What was handed to us after we stopped waiting goes back.
  if (size_t got = budget_->Cancel(w)) budget_->Give(got);
  co_return false;
}

awaitable<void> agentConn::readAhead() {
  auto self = shared_from_this();
  std::string why;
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
    // Nothing of a message is read before the budget holds room for all of it: while it is
    // spent, what agents send stays in the kernel's buffers, and they wait.
    if (auto begun = co_await conn->WaitForMessage(); !begun) {
      why = begun.error().message();
      break;
    }
    if (!co_await takeBudget()) break;
    auto msg = co_await conn->Read();
    if (!msg) {
      budget_->Give(maxFrameSize);
      why = msg.error().message();
      break;
    }
    // A double may hand over more than the read limit; the budget counts what it took.
    size_t charge = std::min(msg->data.size(), maxFrameSize);
    budget_->Give(maxFrameSize - charge);
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      inboxBytes_ += msg->data.size();
      inboxCharge_ += charge;
      held_ += charge;
      inbox_.push_back(std::move(msg->data));
      wake = wakeTakerLocked();
    }
    if (wake) inboxWake_->Notify();
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    reader_ = readerState::Ended;
    if (endReason_.empty() && !why.empty()) endReason_ = "read: " + why;
    wake = wakeTakerLocked();
  }
  if (wake) inboxWake_->Notify();
}

awaitable<std::optional<agentConn::taken>> agentConn::TakeMessages(clock::time_point deadline) {
  taken out;
  for (;;) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      // A dropped connection reads nothing more, also what was read ahead.
      if (state_ == connState::Dropped) co_return out;
      if (!inbox_.empty()) {
        out.messages.swap(inbox_);
        out.bytes = std::exchange(inboxCharge_, 0);
        inboxBytes_ = 0;
        wake = wakeReaderLocked();
      } else if (reader_ == readerState::Ended) {
        co_return out;
      } else {
        taker_ = takerState::Waiting;
      }
    }
    if (!out.messages.empty()) {
      if (wake) roomWake_->Notify();
      co_return out;
    }
    if (!co_await inboxWake_->Wait(deadline)) {
      // A notification that comes after this is kept by the Wake: the next wait ends at once.
      std::lock_guard lock(mu_);
      taker_ = takerState::Busy;
      co_return std::nullopt;
    }
  }
}

void agentConn::Handled(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
  }
  budget_->Give(bytes);
}

void agentConn::StopReading() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    wake = reader_ == readerState::WaitingForRoom || reader_ == readerState::WaitingForBudget;
    if (reader_ != readerState::Ended) reader_ = readerState::Stopping;
  }
  if (wake) roomWake_->Notify();
}

// ---- accepting and reading ----

namespace {

// The owner of one of a connection's tasks: an exception that ends it is logged, and the
// connection dropped, so that it does not look alive with a task gone.
auto taskOwner(std::shared_ptr<agentConn> c, std::string_view task) {
  return [c = std::move(c), task](std::exception_ptr e) {
    if (!e) return;
    detail::LogGuardedFailure(fmt::format("hub: agent {} {}", c->remoteAddr, task), e);
    c->drop(fmt::format("an internal error in its {}", task));
  };
}

// A session identifier as the log shows it: a long one cut.
std::string shortID(std::string_view id) {
  constexpr size_t shown = 64;
  return id.size() <= shown ? std::string(id)
                            : fmt::format("{}… ({} bytes)", id.substr(0, shown), id.size());
}

awaitable<void> pauseFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

}  // namespace

struct Hub::agentSession {
  bool registered = false;  // a hello was handled, valid or not: the end broadcasts a list
  bool hello = false;       // a valid hello bound the connection
  bool listOwed = false;    // a change waits for the end of agentListInterval
  std::optional<clock::time_point> lastList;  // when it last caused a list
  size_t refused = 0;                         // events refused for their seq or session id
};

struct Hub::agentEnd {
  std::string why;     // for the log
  uint16_t code = 0;   // the close code to send, 0 for none
  std::string reason;  // and its reason
};

awaitable<void> Hub::ServeAgentWS(http::ResponseWriter&, http::Request& r, std::string scope) {
  auto ws = co_await r.UpgradeWebSocket(http::WebSocketOptions{});
  if (ws) co_await ServeAgent(std::move(ws), std::move(scope), r.remoteAddr);
}

awaitable<void> Hub::ServeAgent(std::shared_ptr<http::WebSocket> ws, std::string scope,
                                std::string remoteAddr) {
  auto c = std::make_shared<agentConn>(ws, std::move(scope), readBudget_);
  c->remoteAddr = std::move(remoteAddr);
  metrics().agentsConnected.Add(1);
  asio::co_spawn(
      ws->executor(), [c]() -> awaitable<void> { co_await c->writePump(); },
      taskOwner(c, "write task"));
  // The message-handling task runs on the connection's strand beside the other two, whatever
  // executor our caller runs on: the WebSocket is driven from its strand alone.
  auto loop = handleAgentMessages(c);
  std::exception_ptr failure;
  try {
    co_await asio::co_spawn(ws->executor(), std::move(loop), use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // It failed while ending the connection: the session must not stay online without it.
    detail::LogGuardedFailure(fmt::format("hub: agent {} end", c->remoteAddr), failure);
    bool removed = false;
    forgetAgent(c, removed);
    c->drop("an internal error while it ended");
  }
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

bool isEvent(const detail::frame& f) {
  return f.typ != "hello" && f.typ != "session_info" && f.typ != "bye";
}

// What a message has for a seq, for the log.
std::string seqText(const std::string& raw) {
  auto v = json::Parse(raw);
  const auto* seq = v && v->is_object() ? v->get_object().if_contains("seq") : nullptr;
  if (!seq) return "no seq";
  if (seq->is_int64()) return fmt::format("seq {}", seq->get_int64());
  if (seq->is_uint64()) return fmt::format("seq {}", seq->get_uint64());
  if (seq->is_double()) return fmt::format("seq {} written as a fraction", seq->get_double());
  std::string text = json::Encode(*seq);
  if (text.size() > 32) text = text.substr(0, 32) + "…";
  return fmt::format("seq {}, {}", text, seq->is_string() ? "a string" : "not a number");
}

}  // namespace

awaitable<void> Hub::handleAgentMessages(std::shared_ptr<agentConn> c) {
  c->conn->SetReadLimit(maxFrameSize);
  c->conn->SetMessageDeadline(agentMessageTimeout);
  asio::co_spawn(
      c->conn->executor(), [c]() -> awaitable<void> { co_await c->readAhead(); },
      taskOwner(c, "read task"));
  agentSession s;
  agentEnd end;
  try {
    end = co_await serveAgent(*c, s);
  } catch (...) {
    detail::LogGuardedFailure(fmt::format("hub: agent {} message-handling task", c->remoteAddr),
                              std::current_exception());
    end = agentEnd{"an internal error in its message-handling task"};
  }
  c->StopReading();
  if (s.refused > 1) {
    Log("hub: agent from {}: {} events refused in all", c->remoteAddr, s.refused);
  }
  if (s.registered) {
    co_await unregister(c, end.why);
  } else if (end.code != 0) {
    Log("hub: agent connection from {} closed: {}", c->remoteAddr, end.why);
  }
  if (end.code != 0) co_await c->conn->CloseWith(end.code, writeWait, end.reason);
  c->drop(end.why);
}

awaitable<Hub::agentEnd> Hub::serveAgent(agentConn& c, agentSession& s) {
  const auto helloDue = clock::now() + helloTimeout_;
  // Events in a row are handled together: stored in one request, then relayed in order.
  std::vector<detail::frame> events;
  auto endedWhy = [&c] {
    std::string why = c.EndReason();
    return why.empty() ? std::string("connection closed") : why;
  };
  auto storeDown = [&](const Error& err) {
    if (c.done()) return agentEnd{endedWhy()};
    return agentEnd{
        fmt::format("the store stayed unavailable for {} s: {}", retryLimit_.count() / 1000, err),
        tryAgainLater, "store unavailable"};
  };
  for (;;) {
    auto now = clock::now();
    if (!s.hello && now >= helloDue) {
      co_return agentEnd{fmt::format("no valid hello within {} ms", helloTimeout_.count()),
                         policyViolation, "hello expected"};
    }
    if (s.listOwed && now >= *s.lastList + listInterval_) {
      s.listOwed = false;
      s.lastList = now;
      requestSessionList(c.conn->executor());
    }
    auto deadline = s.hello ? clock::time_point::max() : helloDue;
    if (s.listOwed) deadline = std::min(deadline, *s.lastList + listInterval_);
    auto batch = co_await c.TakeMessages(deadline);
    if (!batch) continue;
    if (batch->messages.empty()) co_return agentEnd{endedWhy()};

    std::optional<agentEnd> end;
    bool storeFailed = false;
    for (auto& msg : batch->messages) {
      // Dropped (replaced, or a write failed): what was read ahead is not handled.
      if (c.done()) {
        end = agentEnd{endedWhy()};
        break;
      }
      auto f = detail::decodeFrame(std::move(msg));
      if (!f) {
        Log("hub: malformed frame from agent: {}", f.error());
        continue;
      }
      if (!c.scope.empty()) {
        // A session token never writes into another session: the message is dropped unseen and
        // the connection ends. Nothing of the token is logged.
        if (std::string target = targetSession(*f); !target.empty() && target != c.scope) {
          Log("hub: agent of session {} sent {} for session {}; closing", c.scope,
              f->typ.empty() ? "an event" : f->typ, shortID(target));
          end = agentEnd{"it wrote to another session", policyViolation, "wrong session"};
          break;
        }
      }
      if (isEvent(*f)) {
        // Refused rather than stored where no page can reach it, or under a seq that stops
        // its session: seq 0, 20.0, "27", none, or one past what a browser holds exactly.
        std::string_view fault;
        if (f->sessionID.size() > maxSessionIDBytes) {
          fault = "its session id is too long";
        } else if (!f->seqValid && f->typ != "message_update") {
          fault = "its seq is not an integer from 1 to 9007199254740992";
        }
        if (!fault.empty()) {
          if (++s.refused == 1) {
            Log("hub: event of session {} from {} refused: {} ({}); more refusals on this "
                "connection are counted, not logged",
                shortID(f->sessionID), c.remoteAddr, fault, seqText(f->raw));
          }
          continue;
        }
        events.push_back(std::move(*f));
        continue;
      }
      if (!events.empty()) {
        if (auto err = co_await handleEvents(c, s, events)) {
          end = storeDown(*err);
          storeFailed = true;
          break;
        }
      }
      std::optional<Error> err;
      if (f->typ == "hello") {
        s.registered = true;
        err = co_await handleHello(c.shared_from_this(), s, *f);
      } else if (f->typ == "session_info") {
        err = co_await handleSessionInfo(c, s, *f);
      } else {
        end = agentEnd{"bye"};
        break;
      }
      if (err) {
        end = storeDown(*err);
        storeFailed = true;
        break;
      }
    }
    // What came before the end is handled: events before a bye or a refused message are
    // stored and relayed, nothing after it is.
    if (!storeFailed && !events.empty()) {
      if (auto err = co_await handleEvents(c, s, events)) end = storeDown(*err);
    }
    events.clear();
    c.Handled(batch->bytes);
    if (end) co_return *end;
  }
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

template <class Op>
awaitable<std::optional<Error>> Hub::storeRetrying(agentConn& c, std::string what, Op op) {
  const auto began = clock::now();
  auto pause = storeRetryFirst;
  for (int tries = 1;; ++tries) {
    Status st = co_await op();
    if (st) {
      if (tries > 1) Log("hub: {}: done at try {}", what, tries);
      co_return std::nullopt;
    }
    metrics().storeWriteFailures.Inc();
    if (tries == 1) Log("hub: {}: {}; trying again", what, st.error());
    if (c.done() || clock::now() - began + pause > retryLimit_) co_return st.error();
    co_await pauseFor(pause);
    pause = std::min(2 * pause, storeRetryMax);
    metrics().storeWriteRetries.Inc();
  }
}

void Hub::agentChangedList(agentConn& c, agentSession& s) {
  auto now = clock::now();
  if (s.lastList && now - *s.lastList < listInterval_) {
    s.listOwed = true;  // the handling task broadcasts it at the interval's end
    return;
  }
  s.lastList = now;
  s.listOwed = false;
  requestSessionList(c.conn->executor());
}

awaitable<std::optional<Error>> Hub::handleHello(std::shared_ptr<agentConn> c, agentSession& s,
                                                 const detail::frame& f) {
  auto info = sessionOf(f.raw);
  if (!info) {
    Log("hub: hello without session payload from {}", shortID(f.sessionID));
    co_return std::nullopt;
  }
  std::string id = f.sessionID.empty() ? info->ID : f.sessionID;
  if (id.size() > maxSessionIDBytes) {
    Log("hub: hello from {} refused: its session id {} is longer than {} bytes", c->remoteAddr,
        shortID(id), maxSessionIDBytes);
    co_return std::nullopt;
  }
  info->ID = id;
  detail::CapSessionInfo(*info);
  std::string previous = c->sessionID;
  c->sessionID = id;

  bool leftPrevious = false;
  {
    std::lock_guard lock(mu_);
    // A connection that a newer one has replaced while this hello waited (behind its events'
    // store write, say) must not take the identifier back: the newer connection wins. The
    // replacing hello drops us under mu_, so done() is exact here.
    if (c->done()) co_return std::nullopt;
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
    if (it != agents_.end() && it->second != c) it->second->drop("replaced by a newer connection");
    agents_[id] = c;
  }
  s.hello = true;
  if (previous != id) Log("hub: agent connected: session {} from {}", id, c->remoteAddr);
  if (leftPrevious) {
    if (auto st = co_await store_->SetOnline(previous, false, use_awaitable); !st) {
      Log("hub: mark offline {}: {}", previous, st.error());
    }
  }

  auto upsert = [&]() -> awaitable<Status> {
    co_return co_await store_->UpsertSession(*info, use_awaitable);
  };
  if (auto err = co_await storeRetrying(*c, fmt::format("persist session {}", id), upsert)) {
    co_return err;
  }
  if (auto st = co_await store_->SetOnline(id, true, use_awaitable); !st) {
    Log("hub: mark online {}: {}", id, st.error());
  }
  // No welcome without the store's answer: "lastSeq" 0 in its place would have the agent number
  // its events anew, each one a repeat that the store ignores.
  int64_t lastSeq = 0;
  auto last = [&]() -> awaitable<Status> {
    auto seq = co_await store_->LastSeq(id, use_awaitable);
    if (!seq) co_return Fail(seq.error());
    lastSeq = *seq;
    co_return Status{};
  };
  if (auto err = co_await storeRetrying(*c, fmt::format("lastSeq {}", id), last)) co_return err;
  auto welcome =
      std::make_shared<const std::string>(detail::encodeWelcome(id, detail::NowMillis(), lastSeq));
  if (!c->TryQueue(std::move(welcome))) c->drop("its send queue was full");
  agentChangedList(*c, s);
  co_return std::nullopt;
}

awaitable<std::optional<Error>> Hub::handleSessionInfo(agentConn& c, agentSession& s,
                                                       const detail::frame& f) {
  auto info = sessionOf(f.raw);
  if (!info) co_return std::nullopt;
  std::string id = f.sessionID.empty() ? info->ID : f.sessionID;
  if (id.size() > maxSessionIDBytes) {
    Log("hub: session_info from {} refused: its session id {} is longer than {} bytes",
        c.remoteAddr, shortID(id), maxSessionIDBytes);
    co_return std::nullopt;
  }
  info->ID = id;
  detail::CapSessionInfo(*info);
  auto upsert = [&]() -> awaitable<Status> {
    co_return co_await store_->UpsertSession(*info, use_awaitable);
  };
  if (auto err = co_await storeRetrying(c, fmt::format("persist session_info {}", id), upsert)) {
    co_return err;
  }
  agentChangedList(c, s);
  co_return std::nullopt;
}

awaitable<std::optional<Error>> Hub::handleEvents(agentConn& c, agentSession& s,
                                                  std::vector<detail::frame>& frames) {
  std::erase_if(frames, [](const detail::frame& f) { return f.sessionID.empty(); });
  // The stored events take the messages' bytes; relays read them from there.
  auto events = std::make_shared<std::vector<Event>>();
  events->reserve(frames.size());
  std::vector<detail::relayed> relays;
  relays.reserve(frames.size());
  std::vector<size_t> relayOf;  // for each stored event, its place among the relays
  for (auto& f : frames) {
    if (f.typ == "message_update") {
      relays.push_back({&f.sessionID, f.seq, &f.raw});
      continue;
    }
    relayOf.push_back(relays.size());
    relays.push_back({&f.sessionID, f.seq, nullptr});
    events->push_back(Event{f.sessionID, f.seq, f.ts, f.typ, std::move(f.raw)});
  }
  for (size_t i = 0; i < events->size(); ++i)
    relays[relayOf[i]].raw = &(*events)[i].Payload;

  size_t recorded = 0;
  bool made = false;
  std::optional<Error> failure;
  const auto began = clock::now();
  auto pause = storeRetryFirst;
  for (int tries = 1; recorded < events->size(); ++tries) {
    std::shared_ptr<const std::vector<Event>> all = events;
    auto r = co_await store_->RecordEvents(std::move(all), recorded, use_awaitable);
    recorded += r.recorded;
    made = made || r.madeSessions;
    if (!r.error) {
      if (tries > 1) {
        Log("hub: persist event {}#{}: stored at try {}", events->back().SessionID,
            events->back().Seq, tries);
      }
      break;
    }
    metrics().storeWriteFailures.Inc();
    const Event& e = (*events)[recorded];
    if (tries == 1) Log("hub: persist event {}#{}: {}; trying again", e.SessionID, e.Seq, *r.error);
    if (c.done() || clock::now() - began + pause > retryLimit_) {
      failure = *r.error;
      break;
    }
    co_await pauseFor(pause);
    pause = std::min(2 * pause, storeRetryMax);
    metrics().storeWriteRetries.Inc();
  }
  metrics().eventsStored.Inc(recorded);
  // Relayed once stored, and only what is stored: the rest comes again from the agent.
  size_t relayed = recorded < events->size() ? relayOf[recorded] : relays.size();
  size_t updates = relayed - std::min(recorded, relayed);
  metrics().eventsRelayed.Inc(relayed - updates);
  metrics().messageUpdatesRelayed.Inc(updates);
  publishEvents(std::span<const detail::relayed>(relays.data(), relayed));
  if (made) agentChangedList(c, s);
  frames.clear();
  co_return failure;
}

void Hub::forgetAgent(const std::shared_ptr<agentConn>& c, bool& removed) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(c->sessionID);
  removed = it != agents_.end() && it->second == c;
  if (removed) agents_.erase(it);
}

awaitable<void> Hub::unregister(std::shared_ptr<agentConn> c, const std::string& why) {
  bool removed = false;
  forgetAgent(c, removed);
  if (removed) {
    Log("hub: agent disconnected: session {} from {}: {}", c->sessionID, c->remoteAddr, why);
    if (auto st = co_await store_->SetOnline(c->sessionID, false, use_awaitable); !st) {
      Log("hub: mark offline {}: {}", c->sessionID, st.error());
    }
  }
  requestSessionList(c->conn->executor());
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

awaitable<void> Hub::NotifyMergeRequest(MergeRequestRow mr) {
  std::string msg = detail::encodeMergeRequest(mr.SessionID, detail::NowMillis(), mr);
  // An agent that is away misses it; the session list and the store keep the state.
  (void)co_await sendToAgent(mr.SessionID, std::move(msg));
  co_await BroadcastSessionList();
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
