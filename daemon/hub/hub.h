// The session hub: the agent channel ("/agent/ws"), the browser channel ("/ws"), the live map of
// connected agents that alone decides whether a session is online, and the broadcasts of the
// session list and the spawn jobs to every browser.
//
// Threading. Every WebSocket connection runs its tasks (conn.h) as coroutines on
// the connection's own strand. Hub::mu guards only the map of agents and the set of browsers; it
// is held for map work alone, never across a store call, an encoding or a wait. Each browser has
// its own lock over its subscription and queues; the two kinds of lock are never held together.
// Deliveries to browsers only append to in-memory queues, so neither an agent nor a broadcast
// ever waits on a browser. Store calls run on the store's thread; an agent's handling task awaits
// each one before handling its next message, so one connection's events are stored and relayed
// in arrival order. While one agent's events are being stored, the messages that agent sends
// meanwhile are read ahead (up to agentReadAhead, and within one budget for all agents), so they
// are stored together in one request.
//
// Nothing is relayed or acknowledged before it is stored: a write that fails is tried again,
// with a growing pause, while the agent's messages wait unread (so the agent waits too); after
// storeRetryLimit the connection is closed (code 1013, "store unavailable") and the agent sends
// them again. What one connection stores is always the events it sent, in order, up to some
// point, so a welcome's "lastSeq" never lies above an event that was not stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/http.h"
#include "common/protocol.h"
#include "common/settings.h"
#include "common/types.h"
#include "store/store.h"

namespace velk {

// "session offline": a prompt or abort could not be handed to a connected agent.
const Error& ErrOffline();
// "session online": a session cannot be forgotten while an agent is connected for it.
const Error& ErrOnline();
// "session not found": no record of the session to forget.
const Error& ErrUnknownSession();

// Limits of both channels.
inline constexpr size_t maxFrameSize = 1 << 20;              // bytes, largest incoming message
inline constexpr std::chrono::milliseconds writeWait{5000};  // deadline of every write
inline constexpr size_t agentSendQueue = 32;                 // messages queued for one agent
// Messages, and bytes (one message may pass it), read from one agent ahead of the one being
// handled; the events among them are stored in one request.
inline constexpr size_t agentReadAhead = 256;
inline constexpr size_t agentReadAheadBytes = 1 << 20;
// A message that has begun to arrive must be whole within this, or the connection is closed:
// it holds a part of the read-ahead budget meanwhile.
inline constexpr std::chrono::milliseconds agentMessageTimeout{30'000};
// An agent connection that has not said a valid hello by then is closed (code 1008, "hello
// expected").
inline constexpr std::chrono::milliseconds agentHelloTimeout{30'000};
// Session lists that one agent's hellos, descriptions and new sessions cause: at most one per
// interval; a change within it is broadcast at its end.
inline constexpr std::chrono::milliseconds agentListInterval{1000};
// A store write of agent traffic that fails is tried again after storeRetryFirst, then twice
// as long each time up to storeRetryMax, for storeRetryLimit in all.
inline constexpr std::chrono::milliseconds storeRetryFirst{100};
inline constexpr std::chrono::milliseconds storeRetryMax{2000};
inline constexpr std::chrono::milliseconds storeRetryLimit{60'000};
// The close code for a connection asked to come back later: a browser that fell behind ("too
// slow"), an agent whose events the store cannot take ("store unavailable").
inline constexpr uint16_t tryAgainLater = 1013;
// The seqs an event may have: 1 to maxSeq (2^53, the largest integer a browser's number holds
// exactly). An event with another seq, or none, is refused. A "message_update", never stored, is
// relayed with the seq it has.
inline constexpr int64_t maxSeq = int64_t{1} << 53;
// A session identifier longer than this (bytes) is refused: the hello, description or event
// that names it is logged and dropped.
inline constexpr size_t maxSessionIDBytes = 256;
// The longest text fields of a session description, in bytes; a longer one is cut at a
// character boundary to fit, "…" at its end.
inline constexpr size_t maxSessionNameBytes = 256;                   // "name", "model", "provider"
inline constexpr size_t maxSessionPathBytes = 1024;                  // "cwd", "repo"
inline constexpr std::chrono::milliseconds promptSendTimeout{3000};  // wait for queue room
inline constexpr int daemonVersion = agentProtocolVersion;  // "v" of daemon-to-agent messages
// The close code for an agent that writes outside the session its token is good for.
inline constexpr uint16_t policyViolation = 1008;
inline constexpr std::chrono::milliseconds webFlushInterval{40};  // browser batch period
inline constexpr size_t webMaxPending = 4096;  // items queued for one browser, both queues
// Bytes of events queued for one browser. A browser that would pass this, or webMaxPending, has
// fallen behind: it is closed with code 1013 (tryAgainLater), reason "too slow".
inline constexpr size_t webMaxPendingBytes = 16 << 20;
// Items, or bytes, queued at which a browser's write task flushes without waiting for its tick,
// so that a browser that keeps up is not cut off when one agent relays more than a tick's worth.
inline constexpr size_t webFlushEarly = webMaxPending / 2;
inline constexpr size_t webFlushEarlyBytes = webMaxPendingBytes / 2;
// The events of one "events" message, in bytes (a message holds at least one event): a flush
// goes out as messages of about this size, so that a browser costs one of them at a time.
inline constexpr size_t webMaxBatchBytes = 1 << 20;
// How often the session-list builder asks the store again while it fails (browsers keep the
// last good list meanwhile).
inline constexpr std::chrono::milliseconds listRetryInterval{1000};
// Sessions forgotten by one retention check at most (one transaction); the rest go at the next.
inline constexpr size_t retentionBatch = 1000;

class agentConn;
class readBudget;
class webClient;
class webTicker;
namespace detail {
struct frame;
struct relayed;
struct hubTesting;
struct pendingEvent;
using sharedEvent = std::shared_ptr<const pendingEvent>;
}  // namespace detail

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(std::shared_ptr<Store> store);

  // The agent channel. Upgrades the request and serves the agent until its connection ends.
  // scope empty: the connection may write to any session (it presented the daemon token).
  // Otherwise it presented that session's token and is bound to it: a hello or session_info
  // naming another session, or an event of another session, is logged and ends the connection
  // with close code 1008 (policyViolation) before anything of it is stored or relayed.
  boost::asio::awaitable<void> ServeAgentWS(http::ResponseWriter& w, http::Request& r,
                                            std::string scope = {});
  // The browser channel. Upgrades the request and returns once the client is set up; the client
  // then lives in its own tasks.
  boost::asio::awaitable<void> ServeWebWS(http::ResponseWriter& w, http::Request& r);

  // The same two channels on a WebSocket that is already established (the part after the
  // handshake; tests drive it with their own WebSocket). Both run the connection's tasks on
  // ws->executor(), whatever executor the caller runs on. remoteAddr names the peer in the log.
  boost::asio::awaitable<void> ServeAgent(std::shared_ptr<http::WebSocket> ws,
                                          std::string scope = {}, std::string remoteAddr = {});
  boost::asio::awaitable<void> ServeWeb(std::shared_ptr<http::WebSocket> ws,
                                        std::string remoteAddr = {});

  // Queue a prompt or an abort for the session's agent, waiting up to promptSendTimeout for
  // room. ErrOffline when no agent is connected, the connection ends, or the queue stays full.
  // The caller may run on any executor, a strand or not.
  boost::asio::awaitable<Status> Prompt(std::string sessionID, std::string message);
  boost::asio::awaitable<Status> Abort(std::string sessionID);
  // A session's merge request changed: its agent is sent a "merge_request" message (which
  // velk-agent records as an event; an agent that is away misses it) and the browsers a fresh
  // session list, which shows the merge request's state. Any executor.
  boost::asio::awaitable<void> NotifyMergeRequest(MergeRequestRow mr);

  // Every stored session, with its live online state; the store's error as is.
  boost::asio::awaitable<Result<std::vector<SessionView>>> SessionsView();
  // Push the session list, or the spawn jobs, to every browser. Each browser has at most one of
  // each waiting, the newest, sent at its next flush. BroadcastSessionList returns at once: one
  // task builds lists one after the other, and calls made while it builds are answered by the
  // next list it builds, which reads the store after them. BroadcastSpawnStatus sends jobs,
  // numbered gen by whoever took the list (a browser keeps the highest it was given); it does
  // no I/O and may be called from any thread.
  boost::asio::awaitable<void> BroadcastSessionList();
  void BroadcastSpawnStatus(const std::vector<SpawnJob>& jobs, uint64_t gen);

  // Forgets an offline session: its record and its events, in one transaction, then a list
  // broadcast. ErrOnline while an agent is connected for it, ErrUnknownSession when there is
  // no record; otherwise the store's error.
  boost::asio::awaitable<Status> ForgetSession(std::string sessionID);
  // Forgets the offline sessions whose last event is older than retention (at most
  // retentionBatch per call), logs how many, and broadcasts the list when any went. Returns
  // how many were forgotten.
  boost::asio::awaitable<size_t> ForgetIdle(std::chrono::milliseconds retention);
  // Runs ForgetIdle at once and then every interval, for ever. Started once by start-up.
  boost::asio::awaitable<void> RunRetention(std::chrono::milliseconds retention,
                                            std::chrono::milliseconds interval);

  // The bytes all agents' messages may hold at once, read and not yet handled
  // (VELK_AGENT_READ_BUDGET, defaultAgentReadBudget); a message being read takes maxFrameSize of
  // it, so at least that. Set once at start-up, before any agent connects.
  void SetAgentReadBudget(size_t bytes);
  // The bytes of events waiting in every browser's queue. Any thread.
  size_t QueuedBrowserBytes();
  // The bytes of the agents' read-ahead budget in use. Any thread.
  size_t AgentReadBytes();

 private:
  friend class agentConn;
  friend class webClient;

  // What the message-handling task knows of its connection, and how the connection ended.
  struct agentSession;
  struct agentEnd;
  // The message-handling task of an agent connection: takes what the reading-ahead task has
  // read, checks it against the connection's scope and handles it in order, until "bye", a
  // refused message, a hello that does not come, a store that stays down, or the end of
  // reading; then unregisters the connection, logs why it ended and drops it. Its own failure
  // (an exception) ends the connection the same way.
  boost::asio::awaitable<void> handleAgentMessages(std::shared_ptr<agentConn> c);
  boost::asio::awaitable<agentEnd> serveAgent(agentConn& c, agentSession& s);
  // Each false (or an error) when the store stayed down for storeRetryLimit, or the connection
  // ended while waiting for it.
  boost::asio::awaitable<std::optional<Error>> handleHello(std::shared_ptr<agentConn> c,
                                                           agentSession& s, const detail::frame& f);
  boost::asio::awaitable<std::optional<Error>> handleSessionInfo(agentConn& c, agentSession& s,
                                                                 const detail::frame& f);
  // Stores the events among frames (all but "message_update"), then relays every frame in
  // order; on giving up, relays the frames before the first event not stored.
  boost::asio::awaitable<std::optional<Error>> handleEvents(agentConn& c, agentSession& s,
                                                            std::vector<detail::frame>& frames);
  // Runs a store write of agent traffic until it succeeds, with the pauses above; what names it
  // in the log.
  template <class Op>
  boost::asio::awaitable<std::optional<Error>> storeRetrying(agentConn& c, std::string what, Op op);
  // The session list changed because of this agent: broadcast now, or at the end of its
  // agentListInterval.
  void agentChangedList(agentConn& c, agentSession& s);
  boost::asio::awaitable<void> unregister(std::shared_ptr<agentConn> c, const std::string& why);
  // Offers several events of one agent, in order, to the browsers subscribed to their
  // sessions: each browser is visited once. Never waits.
  void publishEvents(std::span<const detail::relayed> events);
  // Takes c out of the map of agents if it is there under its session; removed says so.
  void forgetAgent(const std::shared_ptr<agentConn>& c, bool& removed);
  boost::asio::awaitable<Status> sendToAgent(const std::string& sessionID, std::string message);
  boost::asio::awaitable<void> dropWeb(std::shared_ptr<webClient> c);
  std::vector<std::shared_ptr<webClient>> webClients();
  // The browsers indexed under any of the sessions of events (each once).
  using webList = std::shared_ptr<const std::vector<std::shared_ptr<webClient>>>;
  webList subscribersOf(const std::vector<detail::sharedEvent>& events);
  // Moves c in the subscription index to id (empty: none). The client's own subscription,
  // which decides what it is sent, is set by its read task before this.
  void subscribe(const std::shared_ptr<webClient>& c, std::string id);
  void unindexLocked(const std::shared_ptr<webClient>& c);  // mu_ held
  // Starts the list builder unless it runs (on a strand of its own, beside ex's connections).
  void requestSessionList(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> buildSessionLists();

  std::shared_ptr<Store> store_;

  std::mutex mu_;  // guards agents_, webs_, subs_ (and each client's indexedSub), nothing else
  std::map<std::string, std::shared_ptr<agentConn>, std::less<>> agents_;
  std::set<std::shared_ptr<webClient>> webs_;
  // The browsers subscribed to each session, so that relaying an event costs its watchers only.
  struct subscribers {
    std::set<std::shared_ptr<webClient>> members;
    // members as a list, made by the first relay after a change and shared by the relays until
    // the next one: a relay to many browsers copies none of them.
    webList list;
  };
  std::map<std::string, subscribers, std::less<>> subs_;

  // Session lists are numbered as they are built; a browser keeps the newest.
  std::atomic<uint64_t> listGen_{0};
  std::mutex listMu_;  // guards listWanted_, listBuilding_, listFailing_, lastList_, lastListGen_
  bool listWanted_ = false;    // a change since the list being built was read
  bool listBuilding_ = false;  // a task builds lists
  bool listFailing_ = false;   // its last read of the store failed
  // The last list built from a good read, which a new browser is sent while no change waits;
  // kept, and still sent, while the store fails.
  std::shared_ptr<const std::string> lastList_;
  uint64_t lastListGen_ = 0;

  // The browser batch period, webFlushInterval unless a test sets another (hubTesting) before
  // any browser connects; so too the agents' limits of time below.
  std::chrono::milliseconds webFlushPeriod_ = webFlushInterval;
  std::chrono::milliseconds helloTimeout_ = agentHelloTimeout;
  std::chrono::milliseconds listInterval_ = agentListInterval;
  std::chrono::milliseconds retryLimit_ = storeRetryLimit;
  const std::shared_ptr<webTicker> ticker_;  // the browsers' flush clock
  std::shared_ptr<readBudget> readBudget_;   // set at construction or start-up, then read-only

  friend struct detail::hubTesting;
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
  bool seqValid = false;  // "seq" is an integer from 1 to maxSeq
};
// One message of an agent as it is relayed, pointing into where the handling task keeps it.
struct relayed {
  const std::string* sessionID;
  int64_t seq;
  const std::string* raw;
};

// Fails when data is not a JSON object (null counts as an empty object). raw is data with its lone
// surrogate escapes mended (json::MendLoneSurrogates).
Result<frame> decodeFrame(std::string data);

// The encoded daemon-to-agent and daemon-to-browser messages.
std::string encodeWelcome(const std::string& sessionID, int64_t ts, int64_t lastSeq);
std::string encodePrompt(const std::string& sessionID, int64_t ts, const std::string& promptID,
                         const std::string& message);
std::string encodeAbort(const std::string& sessionID, int64_t ts);
std::string encodeMergeRequest(const std::string& sessionID, int64_t ts, const MergeRequestRow& mr);
std::string encodeSessionList(const std::vector<SessionView>& sessions);
std::string encodeSpawnStatus(const std::vector<SpawnJob>& jobs);

// One relayed event, made once and shared read-only by every client that queues it.
struct pendingEvent {
  std::string sessionID;
  int64_t seq = 0;
  std::string raw;  // the agent's message as compact JSON
};
// Compacts raw (an agent's message, already known to be a JSON object or null).
sharedEvent makePendingEvent(const std::string& sessionID, int64_t seq, const std::string& raw);
// The next "events" message of a flush, from events[next]: a run of consecutive events of the
// same session, ending before the event that would take its events over maxBytes (at least one
// event). next moves past them.
std::string encodeEventBatch(const std::vector<sharedEvent>& events, size_t& next,
                             size_t maxBytes = webMaxBatchBytes);
// Every message of one flush, as encodeEventBatch makes them one after the other.
std::vector<std::string> encodeEventBatches(const std::vector<sharedEvent>& events,
                                            size_t maxBytes = webMaxBatchBytes);

// The description as stored and shown: each text field cut to its limit (maxSessionNameBytes,
// maxSessionPathBytes) at a character boundary, "…" at the end of one that was cut.
void CapSessionInfo(SessionInfo& info);

int64_t NowMillis();

}  // namespace detail

}  // namespace velk
