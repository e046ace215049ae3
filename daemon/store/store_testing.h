// What tests reach in the store beyond the daemon's own operations: a commit hook to count or
// refuse commits, and single-event writes and plain reads that set up and check the event log.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace velk::detail {

class StoreTesting {
 public:
  // Installs hook as the connection's commit hook (SQLite's sqlite3_commit_hook; a non-zero
  // return turns that COMMIT into a ROLLBACK), or removes it when empty. The hook runs on the
  // store's thread. Blocks until installed.
  static void SetCommitHook(Store& store, std::function<int()> hook);

  // The INSERT OR IGNORE of one event: one write.
  template <class Token>
  static auto AppendEvent(Store& store, Event e, Token&& token) {
    return store.Submit<Status>(
        true, [&store, e = std::move(e)] { return store.doAppendEvent(e); }, token);
  }
  // One event as RecordEvents records it (its append and its session's touch, or a record made
  // for it, both or neither) as one request of two writes: one transaction, or one savepoint of
  // a group.
  template <class Token>
  static auto RecordEvent(Store& store, Event e, Token&& token) {
    return store.Submit<Status>(
        true,
        [&store, e = std::move(e)] {
          bool made = false;
          return store.doRecordEvent(e, made);
        },
        token, 2);
  }
  // Events with seq > after, ascending, at most limit.
  template <class Token>
  static auto EventsAfter(Store& store, std::string sessionID, int64_t after, int64_t limit,
                          Token&& token) {
    return store.Submit<Result<std::vector<Event>>>(
        false,
        [&store, id = std::move(sessionID), after, limit]() -> Result<std::vector<Event>> {
          auto rows = store.doEventsPage(id, EventRange{.after = after, .limit = limit});
          if (!rows) return Fail(rows.error());
          return Events(*rows);
        },
        token);
  }

  // The rows as Event records.
  static std::vector<Event> Events(const EventRows& rows) {
    std::vector<Event> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EventView e = rows[i];
      out.push_back(Event{.SessionID = std::string(e.SessionID),
                          .Seq = e.Seq,
                          .TS = e.TS,
                          .Type = std::string(e.Type),
                          .Payload = std::string(e.Payload)});
    }
    return out;
  }
};

inline void SetCommitHook(Store& store, std::function<int()> hook) {
  StoreTesting::SetCommitHook(store, std::move(hook));
}
template <class Token>
auto AppendEvent(Store& store, Event e, Token&& token) {
  return StoreTesting::AppendEvent(store, std::move(e), std::forward<Token>(token));
}
template <class Token>
auto RecordEvent(Store& store, Event e, Token&& token) {
  return StoreTesting::RecordEvent(store, std::move(e), std::forward<Token>(token));
}
template <class Token>
auto EventsAfter(Store& store, std::string sessionID, int64_t after, int64_t limit, Token&& token) {
  return StoreTesting::EventsAfter(store, std::move(sessionID), after, limit,
                                   std::forward<Token>(token));
}

}  // namespace velk::detail
