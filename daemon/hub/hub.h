// The session hub: the agent channel ("/agent/ws"), the browser channel ("/ws"), the live map of
// connected agents that alone decides whether a session is online, and the broadcasts of the
// session list and the spawn jobs to every browser.
//
// Threading. Every WebSocket connection runs its read task and its write task as coroutines on
// the connection's own strand. Hub::mu guards only the map of agents and the set of browsers; it
// is held for map work alone, never across a store call, an encoding or a wait. Each browser has
// its own lock over its subscription and queues; the two kinds of lock are never held together.
// Deliveries to browsers only append to in-memory queues, so neither an agent nor a broadcast
// ever waits on a browser. Store calls run on the store's thread; an agent's read task awaits
// each one before handling its next message, so one connection's events are stored and relayed
// in arrival order. While one agent's events are being stored, the messages that agent sends
// meanwhile are read ahead (up to agentReadAhead), so they are stored together in one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/http.h"
#include "common/types.h"
#include "store/store.h"

namespace velk {

// "session offline": a prompt or abort could not be handed to a connected agent.
const Error& ErrOffline();

// Limits of both channels.
inline constexpr size_t maxFrameSize = 1 << 20;              // bytes, largest incoming message
inline constexpr std::chrono::milliseconds writeWait{5000};  // deadline of every write
inline constexpr size_t agentSendQueue = 32;                 // messages queued for one agent
// Messages, and bytes (one message may pass it), read from one agent ahead of the one being
// handled; the events among them are stored in one request.
inline constexpr size_t agentReadAhead = 256;
inline constexpr size_t agentReadAheadBytes = 1 << 20;
inline constexpr std::chrono::milliseconds promptSendTimeout{3000};  // wait for queue room
inline constexpr int daemonVersion = 1;  // "v" of every daemon-to-agent message
inline constexpr std::chrono::milliseconds webFlushInterval{40};  // browser batch period
inline constexpr size_t webMaxPending = 4096;  // items queued for one browser, both queues
// Items queued at which a browser's write task flushes without waiting for its tick, so that a
// browser that keeps up is not cut off when one agent relays more than a tick's worth of events.
inline constexpr size_t webFlushEarly = webMaxPending / 2;

class agentConn;
class webClient;
namespace detail {
struct frame;
}

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(std::shared_ptr<Store> store);

  // The agent channel. Upgrades the request and serves the agent until its connection ends.
  boost::asio::awaitable<void> ServeAgentWS(http::ResponseWriter& w, http::Request& r);
  // The browser channel. Upgrades the request and returns once the client is set up; the client
  // then lives in its own tasks.
  boost::asio::awaitable<void> ServeWebWS(http::ResponseWriter& w, http::Request& r);

  // The same two channels on a WebSocket that is already established (the part after the
  // handshake; tests drive it with their own WebSocket). remoteAddr names the peer in the log.
  boost::asio::awaitable<void> ServeAgent(std::shared_ptr<http::WebSocket> ws,
                                          std::string remoteAddr = {});
  boost::asio::awaitable<void> ServeWeb(std::shared_ptr<http::WebSocket> ws,
                                        std::string remoteAddr = {});

  // Queue a prompt or an abort for the session's agent, waiting up to promptSendTimeout for
  // room. ErrOffline when no agent is connected, the connection ends, or the queue stays full.
  boost::asio::awaitable<Status> Prompt(std::string sessionID, std::string message);
  boost::asio::awaitable<Status> Abort(std::string sessionID);

  // Every stored session, with its live online state. Empty (and logged) on a store failure.
  boost::asio::awaitable<std::vector<SessionView>> SessionsView();
  // Push the session list, or the spawn jobs, to every browser. BroadcastSpawnStatus does no
  // I/O and may be called from any thread that holds no spawner lock.
  boost::asio::awaitable<void> BroadcastSessionList();
  void BroadcastSpawnStatus();

  // Reports the spawn jobs; set once at start-up before the server runs, read-only afterwards.
  std::function<std::vector<SpawnJob>()> SpawnStatus;

  // The browser batch period, webFlushInterval unless a test needs another; set before any
  // browser connects.
  std::chrono::milliseconds webFlushPeriod = webFlushInterval;

  // Offers one agent event to the browsers subscribed to its session. Never waits.
  void publishEvent(const std::string& sessionID, int64_t seq, const std::string& raw);
  // The same for several events of one agent at once, in order: each browser is visited once.
  void publishEvents(const std::vector<detail::frame>& frames);

 private:
  friend class agentConn;
  friend class webClient;

  boost::asio::awaitable<void> readAgentLoop(std::shared_ptr<agentConn> c);
  boost::asio::awaitable<void> handleHello(std::shared_ptr<agentConn> c, const detail::frame& f);
  boost::asio::awaitable<void> handleSessionInfo(const detail::frame& f);
  // Stores the events among frames (all but "message_update") in one request, then relays every
  // frame in order.
  boost::asio::awaitable<void> handleEvents(std::vector<detail::frame>& frames);
  boost::asio::awaitable<void> unregister(std::shared_ptr<agentConn> c);
  boost::asio::awaitable<Status> sendToAgent(const std::string& sessionID, std::string message);
  boost::asio::awaitable<void> dropWeb(std::shared_ptr<webClient> c);
  std::vector<std::shared_ptr<webClient>> webClients();

  std::shared_ptr<Store> store_;

  std::mutex mu_;  // guards agents_ and webs_, nothing else
  std::map<std::string, std::shared_ptr<agentConn>, std::less<>> agents_;
  std::set<std::shared_ptr<webClient>> webs_;
};

inline std::shared_ptr<Hub> NewHub(std::shared_ptr<Store> store) {
  return std::make_shared<Hub>(std::move(store));
}

namespace detail {

// The envelope of one agent message. A member that is missing, null or of another type is
// left at its zero value.
struct frame {
  std::string raw;
  std::string typ;
  std::string sessionID;
  int64_t seq = 0;
  int64_t ts = 0;
};
// Fails when data is not a JSON object (null counts as an empty object).
Result<frame> decodeFrame(std::string data);

// The encoded daemon-to-agent and daemon-to-browser messages.
std::string encodeWelcome(const std::string& sessionID, int64_t ts, int64_t lastSeq);
std::string encodePrompt(const std::string& sessionID, int64_t ts, const std::string& promptID,
                         const std::string& message);
std::string encodeAbort(const std::string& sessionID, int64_t ts);
std::string encodeSessionList(const std::vector<SessionView>& sessions);
std::string encodeSpawnStatus(const std::vector<SpawnJob>& jobs);

// One relayed event, made once and shared read-only by every client that queues it.
struct pendingEvent {
  std::string sessionID;
  int64_t seq = 0;
  std::string raw;  // the agent's message as compact JSON
};
using sharedEvent = std::shared_ptr<const pendingEvent>;
// Compacts raw (an agent's message, already known to be a JSON object or null).
sharedEvent makePendingEvent(const std::string& sessionID, int64_t seq, const std::string& raw);
// The "events" messages of one flush: one per run of consecutive events of the same session.
std::vector<std::string> encodeEventBatches(const std::vector<sharedEvent>& events);

int64_t NowMillis();

}  // namespace detail

}  // namespace velk
