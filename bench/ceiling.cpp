/*
 * Times SQLite without the daemon in between, once for writing events and once for reading a page
 * of them. For writes, the store first creates the file and two sessions and is closed again; a
 * separate connection then runs the same two statements per event, committed singly for one
 * session and in batches for the other. For reads, a read-only connection runs the page query
 * repeatedly and keeps the fastest run. Both connections get their settings from OpenLikeStore,
 * and the small owner structs release handles on every return path.
 */
#include "bench/ceiling.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "bench/payload.h"
#include "common/types.h"
#include "store/store.h"

namespace velk::bench {

namespace {

// The store's per-event statements and its page query, word for word.
constexpr const char* appendSQL =
    "INSERT OR IGNORE INTO events(sessionId, seq, ts, type, payload) VALUES(?,?,?,?,?)";
constexpr const char* touchSQL =
    "UPDATE sessions SET lastSeq=MAX(lastSeq,?), lastEventAt=? WHERE id=?";
constexpr const char* eventsAfterSQL =
    "SELECT sessionId, seq, ts, type, payload FROM events\n\t\t WHERE sessionId=? AND seq>? "
    "ORDER BY seq LIMIT ?";

// Events per transaction in the batched run.
constexpr int64_t batchEvents = 256;
constexpr int ceilingRounds = 3;

// Owns one connection. SQLite can hand back a handle even when opening fails, so the destructor
// closes whatever is there. Declare a DB before the Stmts prepared on it, so that they are
// finalized first.
struct DB {
  sqlite3* db = nullptr;
  ~DB() {
    if (db) sqlite3_close_v2(db);
  }
  Error LastError() const { return Error(sqlite3_errmsg(db)); }
  Status Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(LastError());
    return {};
  }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// The connection settings the store applies to its own connection.
Status OpenLikeStore(DB& d, const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &d.db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // The handle, if there is one, carries the reason for the failure; it is null when SQLite
    // could not allocate it.
    return Fail(d.db ? d.LastError() : Error("sqlite3_open_v2 failed"));
  }
  sqlite3_extended_result_codes(d.db, 1);
  sqlite3_busy_timeout(d.db, 5000);
  // Switching to WAL may write to the file, so a read-only connection skips it; the mode is stored
  // in the database itself. The synchronous setting below belongs to the connection and is applied
  // to both kinds.
  if (flags & SQLITE_OPEN_READWRITE) {
    if (auto st = d.Exec("PRAGMA journal_mode=WAL"); !st) return st;
  }
  return d.Exec("PRAGMA synchronous=NORMAL");
}

// Runs a statement whose rows, if any, are of no interest. The reset comes before the check so
// that the statement can be bound again after a failure too; it leaves the step's error message in
// place for LastError.
Status Step(DB& d, sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(d.LastError());
  return {};
}

// One event's two statements, bound as the store binds them.
Status WriteEvent(DB& d, sqlite3_stmt* append, sqlite3_stmt* touch, const std::string& session,
                  int64_t seq, const std::string& payload) {
  // Made from seq instead of the clock, so timestamps rise with the events and cost no system
  // call: seq 5 gives 1700000000005.
  int64_t ts = 1700000000000 + seq;
  // SQLITE_STATIC means SQLite keeps the pointer and copies nothing, so session and payload must
  // stay alive and unchanged until the statement has been stepped.
  sqlite3_bind_text64(append, 1, session.data(), session.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(append, 2, seq);
  sqlite3_bind_int64(append, 3, ts);
  sqlite3_bind_text64(append, 4, "message", 7, SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(append, 5, payload.data(), payload.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (auto st = Step(d, append); !st) return st;
  sqlite3_bind_int64(touch, 1, seq);
  sqlite3_bind_int64(touch, 2, ts);
  sqlite3_bind_text64(touch, 3, session.data(), session.size(), SQLITE_STATIC, SQLITE_UTF8);
  return Step(d, touch);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

Result<Ceiling> MeasureCeiling(const std::string& path, int64_t events, size_t payloadBytes) {
  // The file, its schema and its session rows come from the store itself.
  {
    auto store = Store::Open(path);
    if (!store) return Fail(store.error());
    for (const char* id : {"ceiling-each", "ceiling-batched"}) {
      SessionInfo info{.ID = id, .Cwd = "/", .Model = "m", .Provider = "p"};
      if (auto st = (*store)->UpsertSession(info, boost::asio::use_future).get(); !st) {
        return Fail(st.error());
      }
    }
    // Closed by hand so that an error is reported, and before the second connection opens, so that
    // the store no longer competes for the file.
    if (auto st = (*store)->Close(); !st) return Fail(st.error());
  }

  DB d;
  if (auto st = OpenLikeStore(d, path, SQLITE_OPEN_READWRITE); !st) return Fail(st.error());
  Stmt append, touch;
  if (sqlite3_prepare_v3(d.db, appendSQL, -1, SQLITE_PREPARE_PERSISTENT, &append.s, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v3(d.db, touchSQL, -1, SQLITE_PREPARE_PERSISTENT, &touch.s, nullptr) !=
          SQLITE_OK) {
    return Fail(d.LastError());
  }

  // Three rounds of each kind, taken in turns, and the median of each: the machine may be busy
  // with others for a moment.
  const std::string each = "ceiling-each", batched = "ceiling-batched";
  // Built once, outside the timed loops, so that only SQLite's work is measured. Every event
  // stores this same text, whatever its seq.
  std::string payload = MakeEvent(each, 0, "message", NowMicros(), payloadBytes);
  // 1000 events make rounds of 333, so 999 are written each way; fewer than 3 still make rounds of
  // 1.
  int64_t perRound = std::max<int64_t>(1, events / ceilingRounds);
  std::vector<double> eachRates, batchedRates;
  // Counted on across the rounds: a repeated session and seq could be dropped by INSERT OR IGNORE,
  // and the round would then time skipped inserts.
  int64_t eachSeq = 1, batchedSeq = 1;
  for (int round = 0; round < ceilingRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    // No transaction is open here, so each event costs two commits, one per statement.
    for (int64_t n = 0; n < perRound; ++n, ++eachSeq) {
      if (auto st = WriteEvent(d, append.s, touch.s, each, eachSeq, payload); !st) {
        return Fail(st.error());
      }
    }
    eachRates.push_back(static_cast<double>(perRound) / Seconds(start));

    start = std::chrono::steady_clock::now();
    // The inner loop advances n. A round of 600 events becomes transactions of 256, 256 and 88.
    // BEGIN IMMEDIATE takes the write lock at once, so waiting for it happens there and not at the
    // first insert.
    for (int64_t n = 0; n < perRound;) {
      if (auto st = d.Exec("BEGIN IMMEDIATE"); !st) return Fail(st.error());
      for (int64_t k = 0; k < batchEvents && n < perRound; ++k, ++n, ++batchedSeq) {
        if (auto st = WriteEvent(d, append.s, touch.s, batched, batchedSeq, payload); !st) {
          // Leaves the transaction open; closing the connection rolls it back.
          return Fail(st.error());
        }
      }
      if (auto st = d.Exec("COMMIT"); !st) return Fail(st.error());
    }
    batchedRates.push_back(static_cast<double>(perRound) / Seconds(start));
  }
  // Sorts its own copy; with three rates the middle one is at index 3 / 2 = 1.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Ceiling out{.perStatement = median(eachRates), .batched = median(batchedRates)};
  return out;
}

Result<QueryTime> TimeHistoryQuery(const std::string& path, const std::string& sessionID,
                                   int64_t after, int64_t limit, int repeats) {
  DB d;
  if (auto st = OpenLikeStore(d, path, SQLITE_OPEN_READONLY); !st) return Fail(st.error());
  Stmt q;
  if (sqlite3_prepare_v3(d.db, eventsAfterSQL, -1, SQLITE_PREPARE_PERSISTENT, &q.s, nullptr) !=
      SQLITE_OK) {
    return Fail(d.LastError());
  }
  // Copies a column of the current row. A NULL column becomes an empty string, and taking the
  // length from SQLite keeps text with embedded zero bytes whole.
  auto text = [&](int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.s, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(q.s, col))) : std::string();
  };
  // Larger than any real run, so the first one replaces it; repeats must be at least 1 for a
  // meaningful answer.
  QueryTime best{.seconds = 1e300};
  for (int r = 0; r < repeats; ++r) {
    auto start = std::chrono::steady_clock::now();
    sqlite3_bind_text64(q.s, 1, sessionID.data(), sessionID.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(q.s, 2, after);
    sqlite3_bind_int64(q.s, 3, limit);
    // Rows become the store's Event records, as the daemon's own read builds them.
    std::vector<Event> rows;
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
      rows.push_back(Event{
          .SessionID = text(0),
          .Seq = sqlite3_column_int64(q.s, 1),
          .TS = sqlite3_column_int64(q.s, 2),
          .Type = text(3),
          .Payload = text(4),
      });
    }
    sqlite3_reset(q.s);
    // The loop also ends on an error; only SQLITE_DONE means that the page was read to its end.
    if (rc != SQLITE_DONE) return Fail(d.LastError());
    double s = Seconds(start);
    if (s < best.seconds) best = {s, static_cast<int64_t>(rows.size())};
  }
  return best;
}

}  // namespace velk::bench
