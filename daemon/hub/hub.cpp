// Hub core: envelopes, encodings, the session list and the broadcasts.
#include "hub/hub.h"

#include <chrono>

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "hub/conn.h"

namespace velk {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

const Error& ErrOffline() {
  static const Error e = Error::Sentinel("session offline");
  return e;
}

Hub::Hub(std::shared_ptr<Store> store) : store_(std::move(store)) {}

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

std::vector<std::string> encodeEventBatches(const std::vector<sharedEvent>& events) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < events.size()) {
    const pendingEvent& first = *events[i];
    size_t j = i;
    size_t bytes = 0;
    while (j < events.size() && events[j]->sessionID == first.sessionID) {
      bytes += events[j]->raw.size() + 1;
      ++j;
    }
    json::Writer w(bytes + 96 + first.sessionID.size());
    w.BeginObject().Member("after", first.seq - 1).Key("events").BeginArray();
    for (size_t k = i; k < j; ++k)
      w.Raw(events[k]->raw);
    w.EndArray().Member("sessionId", first.sessionID).Member("type", "events").EndObject();
    out.push_back(w.Take());
    i = j;
  }
  return out;
}

}  // namespace detail

awaitable<std::vector<SessionView>> Hub::SessionsView() {
  auto rows = co_await store_->Sessions(use_awaitable);
  std::vector<SessionView> out;
  if (!rows) {
    Log("hub: list sessions: {}", rows.error());
    co_return out;
  }
  out.reserve(rows->size());
  std::lock_guard lock(mu_);
  for (auto& row : *rows) {
    SessionView v;
    v.Info = std::move(row.Info);
    v.Info.ID = row.ID;
    v.Online = agents_.contains(row.ID);
    v.LastEventAt = row.LastEventAt;
    out.push_back(std::move(v));
  }
  co_return out;
}

std::vector<std::shared_ptr<webClient>> Hub::webClients() {
  std::lock_guard lock(mu_);
  return {webs_.begin(), webs_.end()};
}

awaitable<void> Hub::BroadcastSessionList() {
  auto msg =
      std::make_shared<const std::string>(detail::encodeSessionList(co_await SessionsView()));
  for (auto& c : webClients())
    c->deliverControl(msg);
}

void Hub::BroadcastSpawnStatus() {
  if (!SpawnStatus) return;
  auto msg = std::make_shared<const std::string>(detail::encodeSpawnStatus(SpawnStatus()));
  for (auto& c : webClients())
    c->deliverControl(msg);
}

void Hub::publishEvent(const std::string& sessionID, int64_t seq, const std::string& raw) {
  auto clients = webClients();
  if (clients.empty()) return;
  // Compacted once, whatever the number of watchers.
  std::vector<detail::sharedEvent> events{detail::makePendingEvent(sessionID, seq, raw)};
  for (auto& c : clients)
    c->deliverEvents(events);
}

void Hub::publishEvents(const std::vector<detail::frame>& frames) {
  if (frames.empty()) return;
  auto clients = webClients();
  if (clients.empty()) return;
  std::vector<detail::sharedEvent> events;
  events.reserve(frames.size());
  for (const auto& f : frames)
    events.push_back(detail::makePendingEvent(f.sessionID, f.seq, f.raw));
  // One visit, and one lock, per browser for the whole run of events.
  for (auto& c : clients)
    c->deliverEvents(events);
}

}  // namespace velk
