// The persistent store: one SQLite database with the event log, session records, settings and
// container records.
//
// Threading: the store owns one database connection and one thread that runs every statement, in
// the order the requests arrive, so statements never run at the same time and no caller's thread
// ever blocks inside SQLite. Every operation is an asynchronous request to that thread, written
// with an Asio completion token:
//
//   co_await store.LastSeq(id, asio::use_awaitable);        // in a coroutine; resumes on its
//                                                            // own executor
//   store.LastSeq(id, asio::use_future).get();              // on a thread that may block
//
// The completion handler runs on the handler's associated executor (the store thread for tokens
// that have none, such as use_future, or a plain callback: keep those short, the next request
// waits for them). Requests are served in arrival order; write requests that are waiting
// together (up to 256 writes, a RecordEvents counting one per event and one more) are committed
// as one transaction, each in its own savepoint, so one failing write is reported to its own
// caller alone; every caller is answered only after its commit. When that transaction's COMMIT
// fails, or SQLite ends the transaction on its own (a full disk, an I/O error), every write of
// the group gets that error. A write that waits alone commits on its own; a RecordEvents is one
// transaction even alone.
//
// Errors are SQLite's own text, except "open sqlite: ...", "apply schema: ...",
// "decode session info <id>: ..." and, once Close has begun, "sql: database is closed". A
// missing record is never an error: it is a found flag (nullopt) or a zero value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "common/error.h"
#include "common/types.h"

struct sqlite3;

namespace velk {

// What RecordEvents recorded: the first `recorded` events, each with its session's touch. When
// that is not all of them, error says why the next one failed; it and the events after it were
// not recorded (a prefix, never a gap: a caller that sends the rest again leaves no stored event
// above an unstored one). madeSessions: some event's session had no record, and one was made.
struct RecordResults {
  size_t recorded = 0;
  std::optional<Error> error;
  bool madeSessions = false;
};

// The events one page holds: seq above after and, when before is set, below before; at most
// limit of them and, beyond the first, at most maxBytes of payload in all. A forward page
// (before unset) holds the lowest such seqs, a backward page the highest, so that either page
// ends where a cap cut it and the next page goes on from there.
struct EventRange {
  int64_t after = 0;
  std::optional<int64_t> before;
  int64_t limit = 1000;
  size_t maxBytes = SIZE_MAX;
};

// One stored event as read, its text pointing into the EventRows that holds it.
struct EventView {
  std::string_view SessionID;
  int64_t Seq = 0;
  int64_t TS = 0;
  std::string_view Type;
  std::string_view Payload;
};

// Rows of one session's events laid out in one buffer: a piece of a long page costs a few
// allocations instead of two or three per row, and no row is copied again on its way to the
// encoder.
class EventRows {
 public:
  EventRows() = default;
  explicit EventRows(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  EventView operator[](size_t i) const {
    const row& r = rows_[i];
    std::string_view text(text_);
    return {sessionID_, r.seq, r.ts, text.substr(r.at, r.typeBytes),
            text.substr(r.at + r.typeBytes, r.payloadBytes)};
  }
  const std::string& SessionID() const { return sessionID_; }
  // The type and payload bytes of all rows.
  size_t TextBytes() const { return text_.size(); }

  void Reserve(size_t rows, size_t textBytes) {
    rows_.reserve(rows);
    text_.reserve(textBytes);
  }
  void Add(int64_t seq, int64_t ts, std::string_view type, std::string_view payload) {
    rows_.push_back({seq, ts, text_.size(), type.size(), payload.size()});
    text_.append(type).append(payload);
  }
  void Reverse() { std::reverse(rows_.begin(), rows_.end()); }

 private:
  struct row {
    int64_t seq;
    int64_t ts;
    size_t at;  // of the type in text_; the payload follows it
    size_t typeBytes;
    size_t payloadBytes;
  };
  std::string sessionID_;
  std::vector<row> rows_;
  std::string text_;
};

class Store;

namespace detail {

// A result that reports err.
template <class R>
struct FailedResult;
template <class T>
struct FailedResult<std::expected<T, Error>> {
  static std::expected<T, Error> Make(const Error& err) { return std::unexpected(err); }
};
template <>
struct FailedResult<RecordResults> {
  static RecordResults Make(const Error& err) { return {0, err, false}; }
};
template <class R>
R Failed(const Error& err) {
  return FailedResult<R>::Make(err);
}

// Runs an operation's body; an exception (memory exhaustion) becomes its error instead of
// leaving the caller without an answer.
template <class R, class Run>
R Guarded(Run& run) {
  try {
    return run();
  } catch (const std::exception& ex) {
    return Failed<R>(Error(ex.what()));
  }
}

// A request runs on the store's thread and returns its answer; the answer is delivered after the
// request's commit. Either is handed `failed` when an error undid the request as a whole: the
// store was closed before it ran (the request then runs nothing), or its group's transaction did
// not commit. That error replaces the request's own result.
using Deliver = std::move_only_function<void(const Error* failed)>;
using Request = std::move_only_function<Deliver(const Error* failed)>;

// The request that runs `run` and answers `handler` with its result on the handler's executor.
// That executor counts as having work until the handler has run, as Asio asks of an
// asynchronous operation: an io_context whose only work is a pending store call keeps running.
template <class R, class Run, class Handler>
Request MakeRequest(Run run, Handler handler) {
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
  return [run = std::move(run), handler = std::move(handler),
          work = std::move(work)](const Error* failed) mutable -> Deliver {
    R result = failed ? Failed<R>(*failed) : Guarded<R>(run);
    return [handler = std::move(handler), work = std::move(work),
            result = std::move(result)](const Error* failed) mutable {
      if (failed) result = Failed<R>(*failed);
      auto ex = work;
      boost::asio::dispatch(
          ex, [handler = std::move(handler), work = std::move(work),
               result = std::move(result)]() mutable { std::move(handler)(std::move(result)); });
    };
  };
}

// What tests reach beyond the daemon's operations (store_testing.h).
class StoreTesting;

// The failure of opening the database file at path, with the path, the system's reason and who
// must own its directory when the file system is the cause.
Error OpenFailure(sqlite3* db, const std::string& path);

}  // namespace detail

class Store {
 public:
  // Opens (creating when missing, mode 0600) and prepares the database, and starts the store's
  // thread. Blocks until the schema is applied. The path is a file name (never a URI).
  static Result<std::shared_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database after the requests already queued; requests made once Close has begun
  // fail with "sql: database is closed". Blocks until the thread has ended; returns the result
  // of closing the handle, again on later calls. Never call it (nor drop the last reference)
  // from a completion handler that runs on the store's thread.
  Status Close();

  // ---- event log and session records ----
  // Records events[from...] in order, as one request that commits them together: for each event
  // the INSERT OR IGNORE of the event and the touch of its session (TouchSession(e.SessionID,
  // e.Seq, e.TS)), or, when the session has no record, a record made for it (its description
  // empty but for the id, until a hello or session_info gives one), so that every stored event
  // belongs to a listed session that retention and forgetting reach. The first event whose
  // statements fail ends the request (RecordResults). The hub's path for the events one agent
  // has sent while its earlier ones were being stored; the events stay shared with the caller,
  // who may send the rest again.
  template <class Token>
  auto RecordEvents(std::shared_ptr<const std::vector<Event>> events, size_t from, Token&& token) {
    size_t writes = events->size() - std::min(from, events->size()) + 1;
    return Submit<RecordResults>(
        true, [this, events = std::move(events), from] { return doRecordEvents(*events, from); },
        token, writes);
  }
  template <class Token>
  auto RecordEvents(std::vector<Event> events, Token&& token) {
    return RecordEvents(std::make_shared<const std::vector<Event>>(std::move(events)), 0,
                        std::forward<Token>(token));
  }
  template <class Token>
  auto LastSeq(std::string sessionID, Token&& token) {
    return Submit<Result<int64_t>>(
        false, [this, id = std::move(sessionID)] { return doLastSeq(id); }, token);
  }
  // One page of events (see EventRange) for long pages: while the rows are read, every full
  // piece of `piece` events is handed to onPiece on the store's thread (which must only pass it
  // on), so the caller can work on the first pieces while the rest are read. The result holds
  // the rows after the last full piece. Rows come in the order read: ascending by seq for a
  // forward page, descending for a backward one. On an error the pieces already handed over
  // are not a page.
  template <class Token>
  auto EventsPage(std::string sessionID, EventRange range, size_t piece,
                  std::function<void(EventRows)> onPiece, Token&& token) {
    return Submit<Result<EventRows>>(
        false,
        [this, id = std::move(sessionID), range, piece, onPiece = std::move(onPiece)] {
          return doEventsPage(id, range, piece, onPiece);
        },
        token);
  }
  template <class Token>
  auto UpsertSession(SessionInfo info, Token&& token) {
    return Submit<Status>(
        true, [this, info = std::move(info)] { return doUpsertSession(info); }, token);
  }
  template <class Token>
  auto TouchSession(std::string sessionID, int64_t lastSeq, int64_t lastEventAt, Token&& token) {
    return Submit<Status>(
        true,
        [this, id = std::move(sessionID), lastSeq, lastEventAt] {
          return doTouchSession(id, lastSeq, lastEventAt);
        },
        token);
  }
  template <class Token>
  auto SetOnline(std::string sessionID, bool online, Token&& token) {
    return Submit<Status>(
        true, [this, id = std::move(sessionID), online] { return doSetOnline(id, online); }, token);
  }
  template <class Token>
  auto Sessions(Token&& token) {
    return Submit<Result<std::vector<SessionRow>>>(
        false, [this] { return doSessions(); }, token);
  }

  // Forgets a session: its record and all its events, in one transaction. False when there was
  // no record (its events, if any, are deleted all the same).
  template <class Token>
  auto DeleteSession(std::string sessionID, Token&& token) {
    return Submit<Result<bool>>(
        true, [this, id = std::move(sessionID)] { return doDeleteSession(id); }, token, 2);
  }
  // Forgets, in one transaction, at most max sessions whose last event is older than before
  // (Unix milliseconds; a session without events counts as older) and for which keep(id) is
  // false (an empty keep keeps none); keep runs on the store's thread. Returns the identifiers
  // forgotten, in byte order.
  template <class Token>
  auto ForgetIdleSessions(int64_t before, std::function<bool(const std::string&)> keep, size_t max,
                          Token&& token) {
    return Submit<Result<std::vector<std::string>>>(
        true,
        [this, before, keep = std::move(keep), max] {
          return doForgetIdleSessions(before, keep, max);
        },
        token, 2);
  }

  // ---- settings and container records ----
  template <class Token>
  auto GetSetting(std::string key, Token&& token) {
    return Submit<Result<std::optional<std::string>>>(
        false, [this, key = std::move(key)] { return doGetSetting(key); }, token);
  }
  template <class Token>
  auto SetSetting(std::string key, std::string value, Token&& token) {
    return Submit<Status>(
        true,
        [this, key = std::move(key), value = std::move(value)] { return doSetSetting(key, value); },
        token);
  }
  template <class Token>
  auto DeleteSetting(std::string key, Token&& token) {
    return Submit<Status>(
        true, [this, key = std::move(key)] { return doDeleteSetting(key); }, token);
  }
  template <class Token>
  auto UpsertContainer(std::string sessionID, std::string containerID, std::string repo,
                       Token&& token) {
    return Submit<Status>(
        true,
        [this, s = std::move(sessionID), c = std::move(containerID), r = std::move(repo)] {
          return doUpsertContainer(s, c, r);
        },
        token);
  }
  template <class Token>
  auto GetContainer(std::string sessionID, Token&& token) {
    return Submit<Result<std::optional<ContainerRow>>>(
        false, [this, id = std::move(sessionID)] { return doGetContainer(id); }, token);
  }
  template <class Token>
  auto DeleteContainer(std::string sessionID, Token&& token) {
    return Submit<Status>(
        true, [this, id = std::move(sessionID)] { return doDeleteContainer(id); }, token);
  }
  // Every container record, by session identifier.
  template <class Token>
  auto Containers(Token&& token) {
    return Submit<Result<std::vector<ContainerRow>>>(
        false, [this] { return doContainers(); }, token);
  }

  // ---- merge requests ----
  // The session's merge request, replacing the one it had; forgetting the session deletes it.
  template <class Token>
  auto UpsertMergeRequest(MergeRequestRow row, Token&& token) {
    return Submit<Status>(
        true, [this, row = std::move(row)] { return doUpsertMergeRequest(row); }, token);
  }
  template <class Token>
  auto GetMergeRequest(std::string sessionID, Token&& token) {
    return Submit<Result<std::optional<MergeRequestRow>>>(
        false, [this, id = std::move(sessionID)] { return doGetMergeRequest(id); }, token);
  }

  // ---- health ----
  // Whether the store can do its work: a trivial query ("SELECT 1") answers; the file at the
  // path it opened is still the file it writes ("the database file PATH has been deleted or
  // replaced ..."); and, when the last write failed for want of the file (locked, full, read-only,
  // an I/O error), a write lock can be taken and the file system has room again ("cannot write:
  // ..." with the last write's error otherwise).
  template <class Token>
  auto Ping(Token&& token) {
    return Submit<Status>(
        false, [this] { return doPing(); }, token);
  }

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);

  using Deliver = detail::Deliver;
  using Request = detail::Request;
  // writes: how many writes the request makes (its weight in a group); 0 for a read.
  void Enqueue(size_t writes, Request request);
  void Serve();  // the store thread's loop
  struct Item;
  void ServeGroup(std::vector<Item>& batch, std::vector<Deliver>& answers);
  friend class detail::StoreTesting;

  template <class R, class Run, class Token>
  auto Submit(bool write, Run run, Token& token, size_t writes = 1) {
    return boost::asio::async_initiate<Token, void(R)>(
        [this, weight = write ? writes : 0](auto handler, Run run) {
          Enqueue(weight, detail::MakeRequest<R>(std::move(run), std::move(handler)));
        },
        token, std::move(run));
  }

  // Bodies of the operations; they run on the store's thread only.
  Status doAppendEvent(const Event& e);
  // One event and its session's touch (or made record), under one savepoint: both or neither.
  Status doRecordEvent(const Event& e, bool& made);
  RecordResults doRecordEvents(const std::vector<Event>& events, size_t from);
  // Inside a group: every event of a RecordEvents under one savepoint, each session touched
  // once; fails, undoing all of it, when any statement fails.
  Status recordTogether(std::span<const Event> events, bool& made);
  // Inside a write: the touch of a session, or a record made for it when it has none (made).
  Status touchOrMake(const std::string& id, int64_t lastSeq, int64_t lastEventAt, bool& made);
  Result<int64_t> doLastSeq(const std::string& id);
  Result<EventRows> doEventsPage(const std::string& id, const EventRange& range, size_t piece = 0,
                                 const std::function<void(EventRows)>& onPiece = {});
  Status doUpsertSession(const SessionInfo& info);
  Status doTouchSession(const std::string& id, int64_t lastSeq, int64_t lastEventAt);
  Status doSetOnline(const std::string& id, bool online);
  Result<std::vector<SessionRow>> doSessions();
  Result<bool> doDeleteSession(const std::string& id);
  Result<std::vector<std::string>> doForgetIdleSessions(
      int64_t before, const std::function<bool(const std::string&)>& keep, size_t max);
  // Inside a write: deletes the events and the record of one session.
  Status deleteSessionLocked(const std::string& id, bool& found);
  Result<std::optional<std::string>> doGetSetting(const std::string& key);
  Status doSetSetting(const std::string& key, const std::string& value);
  Status doDeleteSetting(const std::string& key);
  Status doUpsertContainer(const std::string& s, const std::string& c, const std::string& r);
  Result<std::optional<ContainerRow>> doGetContainer(const std::string& id);
  Status doDeleteContainer(const std::string& id);
  Result<std::vector<ContainerRow>> doContainers();
  Status doUpsertMergeRequest(const MergeRequestRow& m);
  Result<std::optional<MergeRequestRow>> doGetMergeRequest(const std::string& id);
  Status doPing();

  std::unique_ptr<Impl> impl_;
};

// OpenStore is the daemon's name for Store::Open.
inline Result<std::shared_ptr<Store>> OpenStore(const std::string& path) {
  return Store::Open(path);
}

}  // namespace velk
