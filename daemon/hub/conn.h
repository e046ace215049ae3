// The hub's two kinds of connection. Internal to the hub.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/wake.h"
#include "common/websocket.h"
#include "hub/hub.h"

namespace velk {

// The bytes that agents' messages may hold at once, read and not yet handled, across every agent
// connection (Hub's agentReadBudget). A reader takes room for a whole message (maxFrameSize)
// once one begins to arrive and before reading it, gives back what the message did not use once
// read, and the rest once it is handled; when the budget is spent, readers wait in turn, their
// messages left in the kernel's buffers. Any thread.
class readBudget {
 public:
  // One reader waiting for room: wake is notified once need bytes have been taken for it.
  struct waiter {
    std::shared_ptr<Wake> wake;
    size_t need = 0;
    bool granted = false;  // readBudget::mu_
  };

  explicit readBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes at once when they are free (or when nothing is taken: one message always
  // fits) and nobody waits before us; otherwise queues w (w->need = n) and returns false.
  bool TryTake(size_t n, const std::shared_ptr<waiter>& w);
  // Whether the bytes have been taken for w.
  bool Granted(const std::shared_ptr<waiter>& w);
  // w stops waiting (its connection ended). Returns what had been taken for it, which the
  // caller gives back.
  size_t Cancel(const std::shared_ptr<waiter>& w);
  // Gives back n bytes and hands what is free to the waiters, first come first served.
  void Give(size_t n);
  size_t Used();
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::mutex mu_;  // guards used_ and waiters_
  size_t used_ = 0;
  std::deque<std::shared_ptr<waiter>> waiters_;
};

// One agent WebSocket.
//
//   open, unbound --valid hello--> bound --newer hello elsewhere--> replaced
//        |                            |                                |
//        +--- read fails / "bye" -----+--- or a write fails -----------+--> dropped
//
// Three tasks on the connection's strand: the reading-ahead task (readAhead) reads messages
// ahead of the message-handling task (Hub::handleAgentMessages), which handles them in order;
// the write task (writePump) sends what prompt senders and the handling task queue. Prompt
// senders and drop() come from any thread. Each task is spawned with an owner that logs an
// exception that ends it and drops the connection, so that no task leaves it looking alive.
//
// Concurrency: every mutable member below mu_ is guarded by mu_ and nothing else, whichever
// thread or task touches it; it is held for queue and state work only, never across a wait or
// a network operation. Each task that waits says so in its state under mu_ and waits on a Wake
// of its own; whoever changes what it waits for moves the state on and notifies it outside
// mu_. A Wake keeps a notification that comes before the wait, so none is lost between
// releasing mu_ and waiting. Lock order: Hub::mu_, then mu_ (a replacing hello drops under
// Hub::mu_), then readBudget::mu_ (never held while taking another lock).
class agentConn : public std::enable_shared_from_this<agentConn> {
 public:
  agentConn(std::shared_ptr<http::WebSocket> conn, std::string scope,
            std::shared_ptr<readBudget> budget);
  // Gives back to the budget what the messages still held took.
  ~agentConn();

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
  // once, without a close frame. why: what ended it, for the log (the first one counts).
  // Idempotent, never blocks, any thread.
  void drop(std::string why);
  bool done();  // dropped
  // Why it was dropped, or why reading ended; empty while neither happened.
  std::string EndReason();

  // The write task: sends queued messages one per WebSocket message until dropped.
  boost::asio::awaitable<void> writePump();

  // The reading-ahead task: reads messages ahead of the message-handling task, at most
  // agentReadAhead of them and about agentReadAheadBytes, each only once the budget has room
  // for it, until a read fails or StopReading.
  boost::asio::awaitable<void> readAhead();
  // What the message-handling task takes: messages in order, and the budget's bytes they hold,
  // which it gives back with Handled once it is done with them.
  struct taken {
    std::deque<std::string> messages;
    size_t bytes = 0;
  };
  // For the message-handling task: every message read ahead, waiting until there is one or
  // deadline passes (nullopt); no messages once reading has ended and nothing is left, or once
  // the connection is dropped.
  boost::asio::awaitable<std::optional<taken>> TakeMessages(
      std::chrono::steady_clock::time_point deadline);
  void Handled(size_t bytes);
  // Ends the reading-ahead task at its next step (a read in progress ends with the drop).
  void StopReading();

 private:
  enum class connState { Open, Dropped };
  enum class writerState {
    Busy,  // taking or writing a message
    Idle,  // the queue was empty: waits on writerWake_
  };
  enum class readerState {
    Reading,           // reading the next message
    WaitingForRoom,    // the read-ahead is full: waits on roomWake_
    WaitingForBudget,  // the budget is spent: waits on roomWake_ in the budget's queue
    Stopping,          // StopReading was called: ends at its next step
    Ended,             // a read failed, or it stopped: nothing more comes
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
  // Room in the budget for one whole message; false when the connection ended meanwhile.
  boost::asio::awaitable<bool> takeBudget();

  // Notified outside mu_, from any thread; each has one waiter, named above.
  const std::shared_ptr<Wake> writerWake_;
  const std::shared_ptr<Wake> inboxWake_;
  const std::shared_ptr<Wake> roomWake_;
  const std::shared_ptr<readBudget> budget_;

  std::mutex mu_;  // guards every member below
  connState state_ = connState::Open;
  writerState writer_ = writerState::Busy;
  readerState reader_ = readerState::Reading;
  takerState taker_ = takerState::Busy;
  std::deque<std::shared_ptr<const std::string>> send_;  // at most agentSendQueue
  std::list<std::shared_ptr<Wake>> roomWaiters_;         // prompt senders waiting for room
  std::deque<std::string> inbox_;                        // read ahead, not yet taken
  size_t inboxBytes_ = 0;
  size_t inboxCharge_ = 0;  // of the budget, by the messages in inbox_
  size_t held_ = 0;         // of the budget: messages read and not yet Handled
  std::string endReason_;
};

// One browser WebSocket. Its read task lives as long as the connection; its write task only
// while there is something to write, so an idle browser costs no coroutine, timer or wake-up.
//
// States (state_): idle -> queued when an item is queued; queued -> writing at the next tick of
// the hub's flush clock (webTicker; the write task starts); writing -> resting after a write
// (the task waits for the next tick, as more is likely on its way); resting -> writing at that
// tick; writing -> idle when a tick finds nothing to write (the task ends). queued or resting ->
// writing at once when webFlushEarly items or webFlushEarlyBytes wait, and writing goes on
// without resting while they do. Any state -> ended when the read or a write fails, or drop();
// and when webMaxPending items or webMaxPendingBytes would wait: the browser falls behind, and is
// sent close code 1013 "too slow" (after the write in flight), so that it comes back and reads
// what it missed from the history.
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
  // Ends the client and closes the network connection at once. Idempotent, any thread.
  void drop();
  // The bytes of the events waiting to be sent. Any thread.
  size_t QueuedBytes();
  bool ended();  // dropped, or closing as too slow
  // One of its tasks ended by an exception: logged, and the client removed. Any thread.
  void failed(std::string_view task, std::exception_ptr e);
  // The hub's flush clock ticked: starts the flush of what is queued. Any thread.
  void tick();

  // Reads subscriptions until the connection ends, then removes the client from the hub.
  static boost::asio::awaitable<void> readTask(std::shared_ptr<webClient> self);

  std::string indexedSub;  // Hub::mu_: the session under which the hub indexes this client

 private:
  enum class state {
    idle,     // nothing queued, no write task
    queued,   // something queued, no write task: the next tick starts one
    writing,  // the write task writes, or takes what is queued
    resting,  // the write task wrote at the last tick and waits for the next (parked_)
    ended,    // nothing is queued any more; the write task, if any, ends
  };
  // What to do, outside mu_, after a change of state.
  enum class kick { none, start, resume, stop };

  // One waiting message of a kind that only its latest counts.
  struct latest {
    std::shared_ptr<const std::string> message;
    uint64_t gen = 0;  // of the newest one delivered, sent or not
  };
  void deliverLatest(latest& slot, std::shared_ptr<const std::string> message, uint64_t gen);
  // mu_ held: whether one more item of bytes may be queued; at a limit ends the client and
  // starts its close instead.
  bool admitLocked(size_t bytes);
  // The client fell behind: log, count, and close it "too slow". On its strand.
  static boost::asio::awaitable<void> closeSlow(std::shared_ptr<webClient> self, size_t items,
                                                size_t bytes);
  size_t pendingLocked() const;  // mu_ held: items waiting, of every kind
  bool earlyLocked() const;      // mu_ held: enough waits to flush without waiting for a tick
  // mu_ held, after items were queued: an idle client waits for the next tick; with early, one
  // that waits for a tick and has webFlushEarly items writes at once.
  kick queuedLocked(bool early);
  void listLocked();  // mu_ held: puts the client on the hub's next tick unless it is on it
  void act(kick k);   // without mu_: starts, resumes or stops the write task
  static boost::asio::awaitable<void> writeTask(std::shared_ptr<webClient> self);
  // The write task, after a write: true to write again (now or at the next tick), false when
  // the client has ended.
  boost::asio::awaitable<bool> rest();

  const unsigned slot_;  // of the hub's flush clock

  std::mutex mu_;  // guards everything below
  state state_ = state::idle;
  bool listed_ = false;                         // on the hub's flush clock for its next tick
  std::move_only_function<void(bool)> parked_;  // resumes the resting write task
  std::string sub_;
  latest list_;
  latest spawn_;
  std::vector<detail::sharedEvent> events_;
  size_t eventBytes_ = 0;  // of events_
};

// The flush clock of every browser of a hub. Each browser has a slot, and its ticks fall every
// webFlushPeriod at its slot's phase (epoch + (k * webFlushSlots + slot) * period /
// webFlushSlots). At each tick the clock calls tick() of each browser of that slot put on it
// since its last one. It runs only while some browser waits for it.
//
// One slot: every browser flushes at the same tick. Spreading them over 2, 8 or 40 phases was
// measured slower (velk-bench, 15 CPUs: fan-out p99 45-49 ms with 2, 69-82 ms with 8, 145-183
// ms with 40, against 47-48 ms with 1; 10,000 browsers on one session p99 120-142 ms with 1,
// 400-590 ms with 2 or more): a burst keeps the I/O threads busy together, where spread-out
// flushes park and wake them hundreds of times more often.
inline constexpr unsigned webFlushSlots = 1;

namespace detail {
// The executor under the strand ex, when it is one of the strands connections run on (the
// server's, a test's), so that a task of the hub's own (the flush clock, the list builder) runs
// beside the connections rather than on the strand of one of them; ex itself otherwise.
boost::asio::any_io_executor UnstrandedExecutor(const boost::asio::any_io_executor& ex);
}  // namespace detail

class webTicker : public std::enable_shared_from_this<webTicker> {
 public:
  // The slot of a new browser: each in turn.
  unsigned NextSlot() { return nextSlot_++ % webFlushSlots; }
  // Puts c on its slot's next tick, starting the clock when it is stopped. ex: an executor of
  // the I/O context to run the clock on. Any thread.
  void Add(std::weak_ptr<webClient> c, unsigned slot, const boost::asio::any_io_executor& ex,
           std::chrono::milliseconds period);

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<webTicker> self,
                                          std::chrono::milliseconds period);

  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::atomic<unsigned> nextSlot_{0};
  std::mutex mu_;  // guards due_, waiting_, running_; never held while taking a client's lock
  std::vector<std::weak_ptr<webClient>> due_[webFlushSlots];
  size_t waiting_ = 0;  // in due_, all slots
  bool running_ = false;
};

}  // namespace velk
