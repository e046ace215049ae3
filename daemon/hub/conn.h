// The hub's two kinds of connection. Internal to the hub.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/wake.h"
#include "common/websocket.h"
#include "hub/hub.h"

namespace velk {

// One agent WebSocket.
//
//   open, unbound --valid hello--> bound --newer hello elsewhere--> replaced
//        |                            |                                |
//        +--- read fails / "bye" -----+--- or a write fails -----------+--> ended
//
// The read task owns sessionID. send and done are set at creation and never replaced, so a
// prompt sender may use them after releasing Hub::mu. A reading task reads messages ahead of the
// read task, which handles them in order.
class agentConn : public std::enable_shared_from_this<agentConn> {
 public:
  agentConn(std::shared_ptr<http::WebSocket> conn, std::string scope);

  std::shared_ptr<http::WebSocket> conn;
  const std::string scope;  // the one session it may write to; empty: any (Hub::ServeAgentWS)
  std::string sessionID;    // read task only
  std::string remoteAddr;   // the peer's address, for the log; set before the tasks start

  // Queues without waiting; false when the queue is full or the connection is done.
  bool TryQueue(std::shared_ptr<const std::string> msg);
  // Queues, waiting up to timeout for room; false when the time passes or the connection ends.
  boost::asio::awaitable<bool> Queue(std::shared_ptr<const std::string> msg,
                                     std::chrono::milliseconds timeout);
  // Sets done and closes the network connection at once, without a close frame. Idempotent,
  // never blocks, any thread.
  void drop();
  bool done() const { return done_.load(); }

  // The write task: sends queued messages one per WebSocket message until done.
  boost::asio::awaitable<void> writePump();

  // The reading task: reads messages ahead of the read task, at most agentReadAhead of them and
  // about agentReadAheadBytes, until a read fails or StopReading. Strand only, like the two below.
  boost::asio::awaitable<void> readPump();
  // Every message read ahead, in order, waiting until there is one; empty once reading has
  // ended and nothing is left, or once the connection is dropped.
  boost::asio::awaitable<std::deque<std::string>> TakeMessages();
  void StopReading();

 private:
  void WakeLocked();  // sendMu_ held

  std::mutex sendMu_;  // guards send_, writerIdle_, roomWaiters_
  std::deque<std::shared_ptr<const std::string>> send_;
  bool writerIdle_ = false;
  std::list<std::shared_ptr<Wake>> roomWaiters_;  // prompt senders waiting for room
  std::atomic<bool> done_{false};
  boost::asio::steady_timer wake_;  // the write task's wait; strand only

  // Read ahead; strand only.
  std::deque<std::string> inbox_;
  size_t inboxBytes_ = 0;
  bool readEnded_ = false;
  bool stopReading_ = false;
  bool takerWaiting_ = false;            // the read task waits on inboxWake_
  bool readerWaiting_ = false;           // the reading task waits on roomWake_
  boost::asio::steady_timer inboxWake_;  // the read task waits for messages
  boost::asio::steady_timer roomWake_;   // the reading task waits for room
};

// One browser WebSocket.
//
//   connected --4096 items queued--> dropped --read fails--> removed
//       +------ read fails or a write fails ----------------> removed
class webClient : public std::enable_shared_from_this<webClient> {
 public:
  webClient(std::shared_ptr<Hub> hub, std::shared_ptr<http::WebSocket> conn);

  std::shared_ptr<Hub> hub;
  std::shared_ptr<http::WebSocket> conn;
  std::string remoteAddr;  // the peer's address, for the log; set before the tasks start

  // A session list, or a spawn status, numbered by the hub in the order it was built. It
  // replaces the one of its kind still waiting, unless that one is newer; at most one of each
  // waits, and it goes out at the next flush.
  void deliverSessionList(std::shared_ptr<const std::string> message, uint64_t gen);
  void deliverSpawnStatus(std::shared_ptr<const std::string> message, uint64_t gen);
  // Queues, in order, each of events whose session the client watches.
  void deliverEvents(const std::vector<detail::sharedEvent>& events);
  // Sets done and closes the network connection at once. Idempotent, any thread.
  void drop();

  boost::asio::awaitable<void> writePump();
  boost::asio::awaitable<void> readPump();

  std::string indexedSub;  // Hub::mu_: the session under which the hub indexes this client

 private:
  // One waiting message of a kind that only its latest counts.
  struct latest {
    std::shared_ptr<const std::string> message;
    uint64_t gen = 0;  // of the newest one delivered, sent or not
  };
  void deliverLatest(latest& slot, std::shared_ptr<const std::string> message, uint64_t gen);
  // mu_ held: whether one more item may be queued; on reaching the limit marks the client
  // dropped and starts the drop instead.
  bool admitLocked();
  size_t pendingLocked() const;  // mu_ held: items waiting, of every kind
  // mu_ held: whether the write task sleeps and must be woken (it is then marked awake).
  bool takeIdleLocked();
  void wakeWriter();

  std::mutex mu_;  // guards sub_, list_, spawn_, events_, dropped_, writerIdle_, tickWait_
  std::string sub_;
  latest list_;
  latest spawn_;
  std::vector<detail::sharedEvent> events_;
  bool dropped_ = false;
  bool writerIdle_ = false;
  bool tickWait_ = false;  // the write task waits for a tick that webFlushEarly may cut short
  std::atomic<bool> done_{false};
  boost::asio::steady_timer flush_;              // the write task's wait; strand only
  std::chrono::steady_clock::time_point epoch_;  // ticks fall at epoch_ + k * the hub's period
};

}  // namespace velk
