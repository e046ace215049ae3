// The outbox: every event velk-agent has recorded and the daemon may not have stored yet.
//
// The daemon acknowledges only implicitly: each "welcome" carries "lastSeq", the highest seq it
// stores for the session. So events are kept from the moment they are recorded until a welcome
// shows them stored; after a reconnect the rest is sent again, in order, under the same
// numbers, and the store's (session, seq) key keeps a repeat from being stored twice.
//
// Numbering starts above the first welcome's "lastSeq" (a restarted agent continues its
// session's history); events recorded before any welcome wait unnumbered. Afterwards numbers
// only grow: each new event gets one above the highest of every number handed out and every
// "lastSeq" seen.
//
// Not thread-safe: the agent uses it from its one I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/event.h"

namespace velk::agent {

class Outbox {
 public:
  explicit Outbox(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  // Keeps the event. When numbering has started, gives its encoded message, to be sent at once
  // on a connection whose welcome has arrived; otherwise nullopt (it waits for a welcome).
  std::optional<std::string> Add(Event e);

  // The daemon stores everything up to lastSeq: forget those events. The first call also
  // numbers the events that were waiting for it.
  void Acknowledge(int64_t lastSeq);

  // Every kept, numbered message in order: what a new connection sends after its welcome.
  std::vector<std::string> Pending() const;

  bool Numbering() const { return numbering_; }
  // The number the next event will get (message_update events borrow it without taking it).
  int64_t NextSeq() const { return next_; }
  size_t Size() const { return kept_.size() + waiting_.size(); }
  size_t Bytes() const { return bytes_; }  // of the kept, numbered messages

 private:
  void number(Event e);

  struct Entry {
    int64_t seq;
    std::string text;
  };
  std::string sessionID_;
  std::deque<Entry> kept_;      // ascending seq
  std::vector<Event> waiting_;  // recorded before numbering started
  bool numbering_ = false;
  int64_t next_ = 1;
  size_t bytes_ = 0;
};

}  // namespace velk::agent
