// Hub core: envelopes, encodings, the session list and the broadcasts.
#include "hub/hub.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/guard.h"
#include "common/json.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/text.h"
#include "hub/conn.h"

namespace velk {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

const Error& ErrOffline() {
  static const Error e = Error::Sentinel("session offline");
  return e;
}

const Error& ErrOnline() {
  static const Error e = Error::Sentinel("session online");
  return e;
}

const Error& ErrUnknownSession() {
  static const Error e = Error::Sentinel("session not found");
  return e;
}

Hub::Hub(std::shared_ptr<Store> store)
    : store_(std::move(store)),
      ticker_(std::make_shared<webTicker>()),
      readBudget_(std::make_shared<readBudget>(static_cast<size_t>(defaultAgentReadBudget))) {}

void Hub::SetAgentReadBudget(size_t bytes) {
  readBudget_ = std::make_shared<readBudget>(std::max(bytes, maxFrameSize));
}

size_t Hub::AgentReadBytes() {
  return readBudget_->Used();
}

size_t Hub::QueuedBrowserBytes() {
  size_t bytes = 0;
  for (const auto& c : webClients())
    bytes += c->QueuedBytes();
  return bytes;
}

namespace detail {

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<frame> decodeFrame(std::string data) {
  // Mended in place, so that the stored and relayed message reads as it was decoded.
  auto v = json::ParseMending(data);
  if (!v) return Fail(v.error());
  frame f;
  if (v->is_object()) {
    const auto& o = v->get_object();
    f.typ = json::StringOr(o, "type");
    f.sessionID = json::StringOr(o, "sessionId");
    f.seq = json::Int64Or(o, "seq");
    f.ts = json::Int64Or(o, "ts");
    // A fraction, a string or a number out of range is no seq, not seq 0.
    if (const auto* seq = o.if_contains("seq"); seq && seq->is_int64()) {
      f.seqValid = f.seq >= 1 && f.seq <= maxSeq;
    }
  } else if (!v->is_null()) {
    return Failf("json: cannot unmarshal {} into a message object", v->is_array()    ? "array"
                                                                    : v->is_string() ? "string"
                                                                                     : "value");
  }
  f.raw = std::move(data);
  return f;
}

std::string encodeWelcome(const std::string& sessionID, int64_t ts, int64_t lastSeq) {
  json::Writer w(128);
  w.BeginObject()
      .Member("lastSeq", lastSeq)
      .Member("seq", int64_t{0})
      .Member("sessionId", sessionID)
      .Member("ts", ts)
      .Member("type", "welcome")
      .Member("v", int64_t{daemonVersion})
      .EndObject();
  return w.Take();
}

std::string encodePrompt(const std::string& sessionID, int64_t ts, const std::string& promptID,
                         const std::string& message) {
  json::Writer w(128 + message.size());
  w.BeginObject()
      .Member("message", message)
      .Member("promptId", promptID)
      .Member("sessionId", sessionID)
      .Member("ts", ts)
      .Member("type", "prompt")
      .Member("v", int64_t{daemonVersion})
      .EndObject();
  return w.Take();
}

std::string encodeAbort(const std::string& sessionID, int64_t ts) {
  json::Writer w(96);
  w.BeginObject()
      .Member("sessionId", sessionID)
      .Member("ts", ts)
      .Member("type", "abort")
      .Member("v", int64_t{daemonVersion})
      .EndObject();
  return w.Take();
}

std::string encodeMergeRequest(const std::string& sessionID, int64_t ts,
                               const MergeRequestRow& mr) {
  json::Writer w(256);
  w.BeginObject().Key("mergeRequest");
  Write(w, mr);
  w.Member("sessionId", sessionID)
      .Member("ts", ts)
      .Member("type", "merge_request")
      .Member("v", int64_t{daemonVersion})
      .EndObject();
  return w.Take();
}

std::string encodeSessionList(const std::vector<SessionView>& sessions) {
  json::Writer w(64 + sessions.size() * 256);
  w.BeginObject().Key("sessions").BeginArray();
  for (const auto& s : sessions)
    Write(w, s);
  w.EndArray().Member("type", "session_list").EndObject();
  return w.Take();
}

std::string encodeSpawnStatus(const std::vector<SpawnJob>& jobs) {
  json::Writer w(64 + jobs.size() * 160);
  w.BeginObject().Key("jobs").BeginArray();
  for (const auto& j : jobs)
    Write(w, j);
  w.EndArray().Member("type", "spawn_status").EndObject();
  return w.Take();
}

sharedEvent makePendingEvent(const std::string& sessionID, int64_t seq, const std::string& raw) {
  auto text = json::Compact(raw);
  if (!text) {
    auto v = json::Parse(raw);
    text = v ? json::Encode(*v) : std::string("null");
  }
  return std::make_shared<const pendingEvent>(pendingEvent{sessionID, seq, std::move(*text)});
}

std::string encodeEventBatch(const std::vector<sharedEvent>& events, size_t& next,
                             size_t maxBytes) {
  const pendingEvent& first = *events[next];
  size_t end = next;
  size_t bytes = 0;
  while (end < events.size() && events[end]->sessionID == first.sessionID) {
    size_t size = events[end]->raw.size() + 1;
    if (end > next && bytes + size > maxBytes) break;
    bytes += size;
    ++end;
  }
  json::Writer w(bytes + 96 + first.sessionID.size());
  // The lowest seq has nothing below it: "after" stays at that seq rather than overflow.
  int64_t after = first.seq == INT64_MIN ? INT64_MIN : first.seq - 1;
  w.BeginObject().Member("after", after).Key("events").BeginArray();
  for (size_t k = next; k < end; ++k)
    w.Raw(events[k]->raw);
  w.EndArray().Member("sessionId", first.sessionID).Member("type", "events").EndObject();
  next = end;
  return w.Take();
}

std::vector<std::string> encodeEventBatches(const std::vector<sharedEvent>& events,
                                            size_t maxBytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < events.size();)
    out.push_back(encodeEventBatch(events, i, maxBytes));
  return out;
}

namespace {

// s cut to at most max bytes, at a character boundary, with "…" at its end; s when it fits.
void capText(std::string& s, size_t max) {
  if (s.size() <= max) return;
  static constexpr std::string_view ellipsis = "\u2026";
  size_t keep = 0;
  // Whole characters only (a stray byte counts as one, as the JSON writer replaces it).
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeUtf8(s, i, r);
    if (n == 0) n = 1;
    if (i + n > max - ellipsis.size()) break;
    i += n;
    keep = i;
  }
  s.resize(keep);
  s += ellipsis;
}

}  // namespace

void CapSessionInfo(SessionInfo& info) {
  if (info.Name) capText(*info.Name, maxSessionNameBytes);
  capText(info.Model, maxSessionNameBytes);
  capText(info.Provider, maxSessionNameBytes);
  capText(info.Cwd, maxSessionPathBytes);
  if (info.Repo) capText(*info.Repo, maxSessionPathBytes);
}

}  // namespace detail

awaitable<Result<std::vector<SessionView>>> Hub::SessionsView() {
  auto rows = co_await store_->Sessions(use_awaitable);
  if (!rows) {
    metrics().sessionListFailures.Inc();
    co_return Fail(rows.error());
  }
  std::vector<SessionView> out;
  out.reserve(rows->size());
  std::lock_guard lock(mu_);
  for (auto& row : *rows) {
    SessionView v;
    v.Info = std::move(row.Info);
    v.Info.ID = row.ID;
    v.Online = agents_.contains(row.ID);
    v.LastEventAt = row.LastEventAt;
    v.MergeRequest = std::move(row.MergeRequest);
    out.push_back(std::move(v));
  }
  co_return out;
}

std::vector<std::shared_ptr<webClient>> Hub::webClients() {
  std::lock_guard lock(mu_);
  return {webs_.begin(), webs_.end()};
}

awaitable<void> Hub::BroadcastSessionList() {
  requestSessionList(co_await asio::this_coro::executor);
}

void Hub::requestSessionList(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(listMu_);
    listWanted_ = true;
    // The list being built may have read the store before this change: the builder goes round
    // once more.
    if (listBuilding_) return;
    listBuilding_ = true;
  }
  auto build = [self = shared_from_this()]() -> awaitable<void> {
    co_await self->buildSessionLists();
  };
  // Not on the caller's strand: an agent's would wait for the store's read and every browser's
  // delivery, and a burst of lists would hold that agent up.
  auto owner = [self = shared_from_this()](std::exception_ptr e) {
    if (!e) return;
    detail::LogGuardedFailure("hub: session list builder", e);
    std::lock_guard lock(self->listMu_);
    self->listBuilding_ = false;  // the next change starts a new one
  };
  asio::co_spawn(asio::make_strand(detail::UnstrandedExecutor(ex)), std::move(build),
                 std::move(owner));
}

awaitable<void> Hub::buildSessionLists() {
  // Browsers take at most one list per flush, so during a burst of changes a list per period is
  // all that is worth building; the store's thread is then left to the changes themselves.
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> next;
  bool failing = false;
  for (;;) {
    {
      std::lock_guard lock(listMu_);
      if (!listWanted_) {
        listBuilding_ = false;
        co_return;
      }
    }
    if (next) {
      pace.expires_at(*next);
      co_await pace.async_wait(asio::as_tuple(use_awaitable));
    }
    {
      // Changes made while we waited are in the list read below.
      std::lock_guard lock(listMu_);
      listWanted_ = false;
    }
    next = std::chrono::steady_clock::now() + webFlushPeriod_;
    uint64_t gen = ++listGen_;
    auto sessions = co_await SessionsView();
    if (!sessions) {
      // An empty list would tell every browser that every session is gone: they keep the last
      // good one, and the store is asked again until it answers.
      if (!failing) {
        Log("hub: list sessions: {}; browsers keep the last list, asked again every {} ms",
            sessions.error(), listRetryInterval.count());
      }
      failing = true;
      next = std::chrono::steady_clock::now() + listRetryInterval;
      std::lock_guard lock(listMu_);
      listWanted_ = true;
      listFailing_ = true;
      continue;
    }
    if (failing) Log("hub: list sessions: the store answers again");
    failing = false;
    {
      std::lock_guard lock(listMu_);
      listFailing_ = false;
    }
    try {
      auto msg = std::make_shared<const std::string>(detail::encodeSessionList(*sessions));
      {
        // Kept before it goes out: a browser that comes after this takes it from here, one that
        // came before is among webClients() below.
        std::lock_guard lock(listMu_);
        lastList_ = msg;
        lastListGen_ = gen;
      }
      for (auto& c : webClients())
        c->deliverSessionList(msg, gen);
    } catch (const std::exception& ex) {
      // Out of memory while encoding: this list is lost, the next change builds another.
      Log("hub: session list: {}", ex.what());
      std::lock_guard lock(listMu_);
      lastList_ = nullptr;
    }
  }
}

void Hub::BroadcastSpawnStatus(const std::vector<SpawnJob>& jobs, uint64_t gen) {
  auto msg = std::make_shared<const std::string>(detail::encodeSpawnStatus(jobs));
  for (auto& c : webClients())
    c->deliverSpawnStatus(msg, gen);
}

Hub::webList Hub::subscribersOf(const std::vector<detail::sharedEvent>& events) {
  std::lock_guard lock(mu_);
  auto of = [this](const std::string& id) -> webList {
    auto it = subs_.find(id);
    if (it == subs_.end()) return nullptr;
    auto& s = it->second;
    if (!s.list) {
      s.list = std::make_shared<const std::vector<std::shared_ptr<webClient>>>(s.members.begin(),
                                                                               s.members.end());
    }
    return s.list;
  };
  const std::string* last = nullptr;
  std::vector<webList> lists;
  for (const auto& e : events) {
    if (last && *last == e->sessionID) continue;
    last = &e->sessionID;
    if (auto l = of(e->sessionID)) lists.push_back(std::move(l));
  }
  if (lists.size() <= 1) return lists.empty() ? nullptr : std::move(lists.front());
  // Events of several sessions in one run (rare): each browser once.
  std::vector<std::shared_ptr<webClient>> out;
  for (const auto& l : lists)
    out.insert(out.end(), l->begin(), l->end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return std::make_shared<const std::vector<std::shared_ptr<webClient>>>(std::move(out));
}

void Hub::publishEvents(std::span<const detail::relayed> relays) {
  if (relays.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (subs_.empty()) return;
  }
  std::vector<detail::sharedEvent> events;
  events.reserve(relays.size());
  for (const auto& r : relays)
    events.push_back(detail::makePendingEvent(*r.sessionID, r.seq, *r.raw));
  // One visit, and one lock, per watching browser for the whole run of events.
  if (auto list = subscribersOf(events)) {
    for (const auto& c : *list)
      c->deliverEvents(events);
  }
}

// ---- forgetting sessions ----

awaitable<Status> Hub::ForgetSession(std::string sessionID) {
  {
    std::lock_guard lock(mu_);
    if (agents_.contains(sessionID)) co_return Fail(ErrOnline());
  }
  auto found = co_await store_->DeleteSession(sessionID, use_awaitable);
  if (!found) co_return Fail(found.error());
  if (!*found) co_return Fail(ErrUnknownSession());
  co_await BroadcastSessionList();
  co_return Status{};
}

awaitable<size_t> Hub::ForgetIdle(std::chrono::milliseconds retention) {
  int64_t before = detail::NowMillis() - retention.count();
  // Runs on the store's thread, at the moment of deleting: a session whose agent is connected
  // stays, however old its last event.
  auto online = [self = shared_from_this()](const std::string& id) {
    std::lock_guard lock(self->mu_);
    return self->agents_.contains(id);
  };
  auto gone =
      co_await store_->ForgetIdleSessions(before, std::move(online), retentionBatch, use_awaitable);
  if (!gone) {
    Log("hub: forget idle sessions: {}", gone.error());
    co_return 0;
  }
  if (gone->empty()) co_return 0;
  Log("hub: forgot {} sessions idle for more than {} s", gone->size(),
      std::chrono::duration_cast<std::chrono::seconds>(retention).count());
  co_await BroadcastSessionList();
  co_return gone->size();
}

awaitable<void> Hub::RunRetention(std::chrono::milliseconds retention,
                                  std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await ForgetIdle(retention);
    } catch (const std::exception& ex) {
      Log("hub: forget idle sessions: {}", ex.what());
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
  }
}

}  // namespace velk
