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
//        +--- read fails / "bye" -----+--- or a write fails -----------+--> dropped
//
// Three tasks on the connection's strand: the reading-ahead task (readAhead) reads messages
// ahead of the message-handling task (Hub::handleAgentMessages), which handles them in order;
// the write task (writePump) sends what prompt senders and the handling task queue. Prompt
// senders and drop() come from any thread.
//
// Concurrency: every mutable member below mu_ is guarded by mu_ and nothing else, whichever
// thread or task touches it; it is held for queue and state work only, never across a wait or
// a network operation. Each task that waits says so in its state under mu_ and waits on a Wake
// of its own; whoever changes what it waits for moves the state on and notifies it outside
// mu_. A Wake keeps a notification that comes before the wait, so none is lost between
// releasing mu_ and waiting. Lock order: Hub::mu_, then mu_ (a replacing hello drops under
// Hub::mu_); mu_ is never held while taking another lock.
class agentConn : public std::enable_shared_from_this<agentConn> {
 public:
  agentConn(std::shared_ptr<http::WebSocket> conn, std::string scope);

  // Set at creation and never replaced, so a prompt sender may use them after releasing Hub::mu_.
  const std::shared_ptr<http::WebSocket> conn;
  const std::string scope;  // the one session it may write to; empty: any (Hub::ServeAgentWS)
  std::string sessionID;    // the message-handling task only
  std::string remoteAddr;   // the peer's address, for the log; set before the tasks start

  // Queues without waiting; false when the queue is full or the connection is dropped.
  bool TryQueue(std::shared_ptr<const std::string> msg);
  // Queues, waiting up to timeout for room; false when the time passes or the connection is
  // dropped. The caller may run on any executor.
  boost::asio::awaitable<bool> Queue(std::shared_ptr<const std::string> msg,
                                     std::chrono::milliseconds timeout);
  // Marks the connection dropped, ends every wait on it and closes the network connection at
  // once, without a close frame. Idempotent, never blocks, any thread.
  void drop();
  bool done();  // dropped

  // The write task: sends queued messages one per WebSocket message until dropped.
  boost::asio::awaitable<void> writePump();

  // The reading-ahead task: reads messages ahead of the message-handling task, at most
  // agentReadAhead of them and about agentReadAheadBytes, until a read fails or StopReading.
  boost::asio::awaitable<void> readAhead();
  // For the message-handling task: every message read ahead, in order, waiting until there is
  // one; empty once reading has ended and nothing is left, or once the connection is dropped.
  boost::asio::awaitable<std::deque<std::string>> TakeMessages();
  // Ends the reading-ahead task at its next step (a read in progress ends with the drop).
  void StopReading();

 private:
  enum class connState { Open, Dropped };
  enum class writerState {
    Busy,  // taking or writing a message
    Idle,  // the queue was empty: waits on writerWake_
  };
  enum class readerState {
    Reading,         // reading the next message
    WaitingForRoom,  // the read-ahead is full: waits on roomWake_
    Stopping,        // StopReading was called: ends at its next step
    Ended,           // a read failed, or it stopped: nothing more comes
  };
  enum class takerState {
    Busy,     // handling messages
    Waiting,  // found nothing read ahead: waits on inboxWake_
  };

  // mu_ held: whether the task waits and must be notified once mu_ is released; its state
  // moves on (to Reading, Busy, Busy) at once, so that it is notified once per wait.
  bool wakeReaderLocked();
  bool wakeTakerLocked();
  bool wakeWriterLocked();

  // Notified outside mu_, from any thread; each has one waiter, named above.
  const std::shared_ptr<Wake> writerWake_;
  const std::shared_ptr<Wake> inboxWake_;
  const std::shared_ptr<Wake> roomWake_;

  std::mutex mu_;  // guards every member below
  connState state_ = connState::Open;
  writerState writer_ = writerState::Busy;
  readerState reader_ = readerState::Reading;
  takerState taker_ = takerState::Busy;
  std::deque<std::shared_ptr<const std::string>> send_;  // at most agentSendQueue
  std::list<std::shared_ptr<Wake>> roomWaiters_;         // prompt senders waiting for room
  std::deque<std::string> inbox_;                        // read ahead, not yet taken
  size_t inboxBytes_ = 0;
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
