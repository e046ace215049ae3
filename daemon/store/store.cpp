#include "store/store.h"

#include "store/store_testing.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/blocking.h"
#include "common/metrics.h"
#include "common/path.h"

namespace velk {

namespace {

// Applied on every open. Each statement is "IF NOT EXISTS", so an existing file keeps its rows.
constexpr const char* schemaSQL =
    "\n"
    "CREATE TABLE IF NOT EXISTS events(\n"
    "  sessionId TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL,\n"
    "  type TEXT NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(sessionId, seq));\n"
    "CREATE TABLE IF NOT EXISTS sessions(\n"
    "  id TEXT PRIMARY KEY, info TEXT NOT NULL,\n"
    "  lastSeq INTEGER NOT NULL DEFAULT 0, lastEventAt INTEGER, online INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS containers(\n"
    "  sessionId TEXT PRIMARY KEY, containerId TEXT NOT NULL, repo TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS merge_requests(\n"
    "  sessionId TEXT PRIMARY KEY, project TEXT NOT NULL, number INTEGER NOT NULL,\n"
    "  url TEXT NOT NULL, state TEXT NOT NULL, branch TEXT NOT NULL, target TEXT NOT NULL,\n"
    "  pushed TEXT NOT NULL, error TEXT NOT NULL, updatedAt INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_events_session ON events(sessionId, seq);\n";

constexpr int busyTimeoutMillis = 5000;

// Free space below which a store whose last write failed still counts as unable to write: room
// for a few transactions of events.
constexpr uint64_t minFreeBytes = 4 << 20;

// Write requests waiting together are committed as one transaction of at most this many writes
// (about; the last request may carry several), so a read queued behind them waits for one
// bounded batch at most.
constexpr size_t maxBatchWrites = 256;

// Every statement the store runs, prepared once on the store thread and kept.
enum Stmt : size_t {
  stmtAppendEvent,
  stmtLastSeq,
  stmtEventsAfter,
  stmtEventsBefore,
  stmtUpsertSession,
  stmtTouchSession,
  stmtMakeSession,
  stmtSetOnline,
  stmtSessions,
  stmtDeleteSessionEvents,
  stmtDeleteSession,
  stmtSessionsIdleBefore,
  stmtGetSetting,
  stmtSetSetting,
  stmtDeleteSetting,
  stmtUpsertContainer,
  stmtGetContainer,
  stmtDeleteContainer,
  stmtContainers,
  stmtUpsertMergeRequest,
  stmtGetMergeRequest,
  stmtDeleteMergeRequest,
  stmtPing,
  stmtBegin,
  stmtCommit,
  stmtRollback,
  stmtSavepoint,
  stmtRelease,
  stmtRollbackTo,
  stmtCount,
};

constexpr std::array<const char*, stmtCount> statementSQL = {
    "INSERT OR IGNORE INTO events(sessionId, seq, ts, type, payload) VALUES(?,?,?,?,?)",
    "SELECT MAX(seq) FROM events WHERE sessionId=?",
    "SELECT sessionId, seq, ts, type, payload FROM events\n\t\t WHERE sessionId=? AND seq>? ORDER "
    "BY seq LIMIT ?",
    "SELECT sessionId, seq, ts, type, payload FROM events\n\t\t WHERE sessionId=? AND seq>? AND "
    "seq<? ORDER BY seq DESC LIMIT ?",
    "INSERT INTO sessions(id, info, lastSeq, lastEventAt, online) VALUES(?,?,0,NULL,0)\n\t\t ON "
    "CONFLICT(id) DO UPDATE SET info=excluded.info",
    "UPDATE sessions SET lastSeq=MAX(lastSeq,?), lastEventAt=? WHERE id=?",
    "INSERT INTO sessions(id, info, lastSeq, lastEventAt, online) VALUES(?,?,?,?,0)",
    "UPDATE sessions SET online=? WHERE id=?",
    "SELECT s.id, s.info, s.lastSeq, s.lastEventAt, s.online, m.sessionId, m.project, m.number,\n"
    "\t\t m.url, m.state, m.branch, m.target, m.pushed, m.error, m.updatedAt\n"
    "\t\t FROM sessions s LEFT JOIN merge_requests m ON m.sessionId = s.id ORDER BY s.id",
    "DELETE FROM events WHERE sessionId=?",
    "DELETE FROM sessions WHERE id=?",
    // A session without events counts as idle since the epoch.
    "SELECT id FROM sessions WHERE COALESCE(lastEventAt, 0) < ? ORDER BY id",
    "SELECT value FROM settings WHERE key=?",
    "INSERT INTO settings(key, value) VALUES(?,?)\n\t\tON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value",
    "DELETE FROM settings WHERE key=?",
    "INSERT INTO containers(sessionId, containerId, repo) VALUES(?,?,?)\n\t\tON "
    "CONFLICT(sessionId) DO UPDATE SET containerId=excluded.containerId, repo=excluded.repo",
    "SELECT sessionId, containerId, repo FROM containers WHERE sessionId=?",
    "DELETE FROM containers WHERE sessionId=?",
    "SELECT sessionId, containerId, repo FROM containers ORDER BY sessionId",
    "INSERT INTO merge_requests(sessionId, project, number, url, state, branch, target, pushed,\n"
    "\t\t error, updatedAt) VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(sessionId) DO UPDATE SET\n"
    "\t\t project=excluded.project, number=excluded.number, url=excluded.url,\n"
    "\t\t state=excluded.state, branch=excluded.branch, target=excluded.target,\n"
    "\t\t pushed=excluded.pushed, error=excluded.error, updatedAt=excluded.updatedAt",
    "SELECT sessionId, project, number, url, state, branch, target, pushed, error, updatedAt\n"
    "\t\t FROM merge_requests WHERE sessionId=?",
    "DELETE FROM merge_requests WHERE sessionId=?",
    "SELECT 1",
    // The group's transaction takes the write lock at once, so its writes cannot meet a lock
    // half-way through.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT request",
    "RELEASE request",
    "ROLLBACK TO request",
};

const Error& errClosed() {
  static const Error e = Error::Sentinel("sql: database is closed");
  return e;
}

// A cached statement in use: reset and unbound when it goes out of scope, so the next use
// starts clean and no bound text outlives the strings it points into.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Cursor(Cursor&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  Cursor& operator=(Cursor&&) = delete;
  ~Cursor() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // The size of the column as text, without copying it.
  size_t Bytes(int col) const { return static_cast<size_t>(sqlite3_column_bytes(stmt_, col)); }
  // The column as text, valid until the next step.
  std::string_view View(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string_view();
  }
  std::string Text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
};

int bindOne(sqlite3_stmt* s, int i, std::string_view v) {
  // A non-null pointer even for "", so an empty text is stored as text, never as NULL.
  return sqlite3_bind_text64(s, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int bindOne(sqlite3_stmt* s, int i, int64_t v) {
  return sqlite3_bind_int64(s, i, v);
}
int bindOne(sqlite3_stmt* s, int i, bool v) {
  return sqlite3_bind_int64(s, i, v ? 1 : 0);
}

// The merge request a cursor holds from column at on, in the order the statements select it.
template <class C>
MergeRequestRow mergeRequestAt(const C& c, int at) {
  return MergeRequestRow{.SessionID = c.Text(at),
                         .Project = c.Text(at + 1),
                         .Number = c.Int(at + 2),
                         .URL = c.Text(at + 3),
                         .State = c.Text(at + 4),
                         .Branch = c.Text(at + 5),
                         .Target = c.Text(at + 6),
                         .Pushed = c.Text(at + 7),
                         .Error = c.Text(at + 8),
                         .UpdatedAt = c.Int(at + 9)};
}

}  // namespace

struct Store::Item {
  size_t writes;  // 0 for a read
  Request request;
};

struct Store::Impl {
  // ---- store thread only (before the thread starts: the opening thread) ----
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, stmtCount> stmts{};
  bool inGroup = false;            // a group's transaction is open; writes take savepoints
  std::optional<Error> groupLost;  // SQLite rolled the group's transaction back on its own
  std::function<int()> commitHook;
  // The file opened, to tell whether the path still names it (empty for ":memory:").
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  // Why the last write failed, when the file was the cause (locked, full, read-only, I/O);
  // cleared when a write commits again.
  std::optional<Error> writeFailure;

  // ---- shared ----
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;  // guarded by mu
  bool closing = false;    // guarded by mu; no request is accepted once set

  std::thread thread;
  std::mutex closeMu;
  bool closed = false;  // guarded by closeMu
  Status closeStatus;   // the result of closing the handle: set by the store thread as it ends

  Error LastError() const { return Error(sqlite3_errmsg(db)); }

  Result<Cursor> Prepare(Stmt id) {
    if (!db) return Fail(errClosed());
    if (!stmts[id]) {
      if (sqlite3_prepare_v3(db, statementSQL[id], -1, SQLITE_PREPARE_PERSISTENT, &stmts[id],
                             nullptr) != SQLITE_OK) {
        return Fail(LastError());
      }
    }
    return Cursor(stmts[id]);
  }

  // Prepares a statement and binds args to its placeholders in order.
  template <class... Args>
  Result<Cursor> Start(Stmt id, const Args&... args) {
    auto c = Prepare(id);
    if (!c) return c;
    int i = 0;
    int rc = SQLITE_OK;
    [[maybe_unused]] auto bind = [&](const auto& v) {
      if (rc == SQLITE_OK) rc = bindOne(c->get(), ++i, v);
    };
    (bind(args), ...);
    if (rc != SQLITE_OK) return Fail(LastError());
    return c;
  }

  // One step: true for a row, false when done.
  Result<bool> Step(Cursor& c) {
    int rc = sqlite3_step(c.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      // A write outside a group commits with its statement; a group's, with its COMMIT.
      if (!inGroup && (!sqlite3_stmt_readonly(c.get()) || c.get() == stmts[stmtCommit])) {
        writeFailure.reset();
      }
      return false;
    }
    Error err = LastError();
    if (cannotWrite(c.get(), rc)) writeFailure = err;
    return Fail(err);
  }

  // Whether a failure says that the file cannot be written at all, rather than that one
  // statement was wrong. A busy read is not one: a write lock held elsewhere does not stop it.
  bool cannotWrite(sqlite3_stmt* s, int rc) const {
    switch (rc & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return !sqlite3_stmt_readonly(s) || s == stmts[stmtBegin] || s == stmts[stmtCommit];
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_PERM:
        return true;
      default:
        return false;
    }
  }

  // Runs a statement that returns no rows the caller needs.
  template <class... Args>
  Status Exec(Stmt id, const Args&... args) {
    auto c = Start(id, args...);
    if (!c) return Fail(c.error());
    auto r = Step(*c);
    if (!r) return Fail(r.error());
    return {};
  }

  // Runs one write. Inside a group it gets its own savepoint, so a failure undoes that write
  // alone and is reported to its own caller; outside a group it commits on its own.
  template <class F>
  Status Write(F&& body) {
    if (!inGroup) return body();
    if (groupLost) return Fail(*groupLost);
    if (auto s = Exec(stmtSavepoint); !s) return noteLost(s);
    Status st;
    try {
      st = body();
    } catch (...) {
      undoSavepoint();
      throw;
    }
    if (st) {
      if (auto r = Exec(stmtRelease); !r) return noteLost(r);
      return st;
    }
    if (sqlite3_get_autocommit(db)) {
      // Some failures (RAISE(ROLLBACK), I/O errors, a full disk) end the whole transaction:
      // the group's earlier writes are gone with it.
      groupLost = st.error();
      return st;
    }
    undoSavepoint();
    return st;
  }

  void undoSavepoint() {
    if (auto r = Exec(stmtRollbackTo); !r) {
      noteLost(r);
      return;
    }
    if (auto r = Exec(stmtRelease); !r) noteLost(r);
  }

  // A savepoint statement failed: the group's transaction can no longer be vouched for.
  Status noteLost(const Status& s) {
    if (!groupLost) groupLost = s.error();
    return s;
  }

  // Finalizes every cached statement and closes the handle.
  Status CloseHandle() {
    for (auto*& s : stmts) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    Status st;
    if (sqlite3_close(db) != SQLITE_OK) {
      st = Fail(LastError());
      sqlite3_close_v2(db);  // frees the handle once whatever still holds it lets go
    }
    db = nullptr;
    return st;
  }
};

namespace detail {

void StoreTesting::SetCommitHook(Store& store, std::function<int()> hook) {
  // Shared with the store thread, which may still be inside set_value when the wait returns.
  auto done = std::make_shared<std::promise<void>>();
  auto installed = done->get_future();
  store.Enqueue(
      0, [&store, hook = std::move(hook), done](const Error* failed) mutable -> Store::Deliver {
        auto& m = *store.impl_;
        if (!failed && m.db) {
          m.commitHook = std::move(hook);
          if (m.commitHook) {
            auto call = [](void* arg) { return (*static_cast<std::function<int()>*>(arg))(); };
            sqlite3_commit_hook(m.db, call, &m.commitHook);
          } else {
            sqlite3_commit_hook(m.db, nullptr, nullptr);
          }
        }
        return [done](const Error*) { done->set_value(); };
      });
  installed.wait();
}

Error OpenFailure(sqlite3* db, const std::string& path) {
  std::string message = sqlite3_errmsg(db);
  int code = sqlite3_errcode(db) & 0xff;
  if (code != SQLITE_CANTOPEN && code != SQLITE_READONLY && code != SQLITE_PERM &&
      code != SQLITE_IOERR) {
    return Error(std::move(message));
  }
  // SQLite names neither the file nor what the system said; the operator needs both.
  std::string dir = DirOf(path);
  // SQLite's own last errno is often that of a fallback (a read-only open: ENOENT); what the
  // file system says of the directory, and of the file, names the cause.
  int err = 0;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    err = errno;
  } else if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0) {
    err = errno;
  } else {
    err = sqlite3_system_errno(db);
  }
  std::string reason = err ? std::strerror(err) : "";
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Error(fmt::format(
      "{} {}{}{} (the directory {} must exist and be writable by the daemon's user, uid {} gid {}: "
      "create it and chown it to that user)",
      message, path, reason.empty() ? "" : ": ", reason, dir, ::getuid(), ::getgid()));
}

}  // namespace detail

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  (void)Close();
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::Prefix("open sqlite", Error("database path contains a NUL byte")));
  }
  // Read as a plain file name even where SQLite would read "file:..." as a URI, so that the
  // file created below is the one SQLite opens.
  std::string name = path.starts_with("file:") ? "./" + path : path;
  bool onDisk = !name.empty() && name != ":memory:";
  if (onDisk) {
    // SQLite would create the file with 0644; it holds the GitLab token. Create it ourselves
    // with 0600 (an existing file is left as it is); SQLite gives the -wal and -shm files the
    // database file's mode. When this fails SQLite's own open reports why.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  auto impl = std::make_unique<Impl>();
  int rc =
      sqlite3_open_v2(name.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (!impl->db) return Fail(Error::Prefix("open sqlite", Error(sqlite3_errstr(rc))));
  auto fail = [&](Error err) {
    impl->CloseHandle();
    return Fail(Error::Prefix("apply schema", err));
  };
  if (rc != SQLITE_OK) return fail(detail::OpenFailure(impl->db, name));
  sqlite3_extended_result_codes(impl->db, 1);
  if (sqlite3_busy_timeout(impl->db, busyTimeoutMillis) != SQLITE_OK) {
    return fail(impl->LastError());
  }
  // The file and its -wal and -shm files are first opened here, so these failures are about
  // the file system more often than not.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (sqlite3_exec(impl->db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(detail::OpenFailure(impl->db, name));
    }
  }
  if (sqlite3_exec(impl->db, schemaSQL, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(impl->LastError());
  }

  if (onDisk) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
      impl->path = name;
      impl->dev = st.st_dev;
      impl->ino = st.st_ino;
    }
  }

  Impl* m = impl.get();
  auto store = std::shared_ptr<Store>(new Store(std::move(impl)));
  try {
    m->thread = std::thread([s = store.get()] { s->Serve(); });
  } catch (const std::system_error& ex) {
    m->CloseHandle();
    m->closed = true;
    return Fail(Error(fmt::format("start store thread: {}", ex.what())));
  }
  return store;
}

Status Store::Close() {
  auto& m = *impl_;
  std::lock_guard closeLock(m.closeMu);
  if (m.closed) return m.closeStatus;
  {
    std::lock_guard lk(m.mu);
    m.closing = true;
  }
  m.cv.notify_all();
  if (m.thread.joinable()) m.thread.join();
  m.closed = true;
  return m.closeStatus;
}

void Store::Enqueue(size_t writes, Request request) {
  auto& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (!m.closing) {
      m.queue.push_back({writes, std::move(request)});
      metrics().storeQueued.Set(static_cast<int64_t>(m.queue.size()));
      m.cv.notify_one();
      return;
    }
  }
  // Refused: answer from another thread, never from inside the caller's initiating call.
  boost::asio::post(BlockingPool(), [request = std::move(request)]() mutable {
    Deliver answer = request(&errClosed());
    answer(nullptr);
  });
}

void Store::Serve() {
  auto& m = *impl_;
  std::vector<Item> batch;
  std::vector<Deliver> answers;
  for (;;) {
    batch.clear();  // the requests served last turn, with what they captured
    {
      std::unique_lock lk(m.mu);
      m.cv.wait(lk, [&] { return !m.queue.empty() || m.closing; });
      if (m.queue.empty()) break;
      // A read goes alone; writes go together up to the first read behind them, so nothing
      // overtakes a request queued before it.
      size_t writes = 0;
      do {
        writes += m.queue.front().writes;
        batch.push_back(std::move(m.queue.front()));
        m.queue.pop_front();
      } while (writes > 0 && writes < maxBatchWrites && !m.queue.empty() &&
               m.queue.front().writes > 0);
      metrics().storeQueued.Set(static_cast<int64_t>(m.queue.size()));
    }
    if (batch.size() == 1 && batch.front().writes <= 1) {
      auto began = std::chrono::steady_clock::now();
      batch.front().request(nullptr)(nullptr);
      if (batch.front().writes > 0) {
        metrics().storeTransactionSeconds.ObserveSeconds(std::chrono::steady_clock::now() - began);
        metrics().storeGroupSize.Observe(1);
      }
    } else {
      ServeGroup(batch, answers);
      // What the answers hold (the callers' handlers) goes now, not at the next turn.
      answers.clear();
    }
  }

  // Read by Close after it has joined this thread.
  m.closeStatus = m.CloseHandle();
}

// Runs waiting writes as one transaction, each in its own savepoint, and answers them all after
// the COMMIT. A BEGIN or COMMIT that fails, or a transaction that SQLite rolled back on its own,
// fails every write of the group: none of them is in the file.
void Store::ServeGroup(std::vector<Item>& batch, std::vector<Deliver>& answers) {
  auto& m = *impl_;
  auto began = std::chrono::steady_clock::now();
  metrics().storeGroupSize.Observe(static_cast<double>(batch.size()));
  if (auto begun = m.Exec(stmtBegin); !begun) {
    for (auto& item : batch)
      answers.push_back(item.request(&begun.error()));
    for (auto& answer : answers)
      answer(nullptr);
    return;
  }
  m.inGroup = true;
  m.groupLost.reset();
  for (auto& item : batch)
    answers.push_back(item.request(nullptr));
  m.inGroup = false;

  std::optional<Error> failed = m.groupLost;
  if (!failed) {
    if (auto committed = m.Exec(stmtCommit); !committed) failed = committed.error();
  }
  if (failed && !sqlite3_get_autocommit(m.db)) (void)m.Exec(stmtRollback);
  metrics().storeTransactionSeconds.ObserveSeconds(std::chrono::steady_clock::now() - began);
  // Only now is every write of the group durable (or known lost): answer in arrival order.
  for (auto& answer : answers)
    answer(failed ? &*failed : nullptr);
}

// ---- event log and session records ----

Status Store::doAppendEvent(const Event& e) {
  return impl_->Write([&] {
    std::string_view payload = e.Payload.empty() ? std::string_view("{}") : e.Payload;
    return impl_->Exec(stmtAppendEvent, e.SessionID, e.Seq, e.TS, e.Type, payload);
  });
}

Status Store::touchOrMake(const std::string& id, int64_t lastSeq, int64_t lastEventAt, bool& made) {
  if (auto st = impl_->Exec(stmtTouchSession, lastSeq, lastEventAt, id); !st) return st;
  if (sqlite3_changes(impl_->db) > 0) return {};
  made = true;
  return impl_->Exec(stmtMakeSession, id, EncodeSessionInfo(SessionInfo{.ID = id}), lastSeq,
                     lastEventAt);
}

Status Store::doRecordEvent(const Event& e, bool& made) {
  return impl_->Write([&] {
    std::string_view payload = e.Payload.empty() ? std::string_view("{}") : e.Payload;
    if (auto st = impl_->Exec(stmtAppendEvent, e.SessionID, e.Seq, e.TS, e.Type, payload); !st) {
      return st;
    }
    return touchOrMake(e.SessionID, e.Seq, e.TS, made);
  });
}

RecordResults Store::doRecordEvents(const std::vector<Event>& all, size_t from) {
  std::span<const Event> events(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())),
                                all.end());
  RecordResults r;
  // Together first: one savepoint and one touch per session instead of a savepoint around each
  // event. Only when some statement fails are the events redone one by one, so that the ones
  // before the failing event still go in.
  if (impl_->inGroup && !impl_->groupLost) {
    bool made = false;
    if (auto st = impl_->Write([&] { return recordTogether(events, made); }); st) {
      r.recorded = events.size();
      r.madeSessions = made;
      return r;
    }
  }
  for (const auto& e : events) {
    bool made = false;
    if (auto st = doRecordEvent(e, made); !st) {
      r.error = st.error();
      return r;
    }
    ++r.recorded;
    r.madeSessions = r.madeSessions || made;
  }
  return r;
}

Status Store::recordTogether(std::span<const Event> events, bool& made) {
  // Each session's touch as the events' touches in order would leave it: the highest seq, the
  // last event's time.
  struct touch {
    const std::string* id;
    int64_t lastSeq;
    int64_t lastEventAt;
  };
  std::vector<touch> touches;
  for (const auto& e : events) {
    std::string_view payload = e.Payload.empty() ? std::string_view("{}") : e.Payload;
    if (auto st = impl_->Exec(stmtAppendEvent, e.SessionID, e.Seq, e.TS, e.Type, payload); !st) {
      return st;
    }
    auto t = std::find_if(touches.begin(), touches.end(),
                          [&](const touch& t) { return *t.id == e.SessionID; });
    if (t == touches.end()) {
      touches.push_back({&e.SessionID, e.Seq, e.TS});
    } else {
      t->lastSeq = std::max(t->lastSeq, e.Seq);
      t->lastEventAt = e.TS;
    }
  }
  for (const auto& t : touches) {
    if (auto st = touchOrMake(*t.id, t.lastSeq, t.lastEventAt, made); !st) return st;
  }
  return {};
}

Result<int64_t> Store::doLastSeq(const std::string& id) {
  auto c = impl_->Start(stmtLastSeq, id);
  if (!c) return Fail(c.error());
  auto row = impl_->Step(*c);
  if (!row) return Fail(row.error());
  if (!*row || c->IsNull(0)) return 0;
  return c->Int(0);
}

Result<EventRows> Store::doEventsPage(const std::string& id, const EventRange& range, size_t piece,
                                      const std::function<void(EventRows)>& onPiece) {
  auto c = range.before
               ? impl_->Start(stmtEventsBefore, id, range.after, *range.before, range.limit)
               : impl_->Start(stmtEventsAfter, id, range.after, range.limit);
  if (!c) return Fail(c.error());
  bool pieces = onPiece && piece;
  // Each piece's buffer is sized from the one before it (a row's text is about the same as the
  // row before it), so that it is rarely grown and copied while the rows come in.
  EventRows out(id);
  if (pieces) out.Reserve(piece, 0);
  size_t bytes = 0;
  bool first = true;
  for (;;) {
    if (pieces && out.size() == piece) {
      size_t text = out.TextBytes() + out.TextBytes() / 8;
      onPiece(std::exchange(out, EventRows(id)));
      out.Reserve(piece, text);
    }
    auto row = impl_->Step(*c);
    if (!row) return Fail(row.error());
    if (!*row) break;
    // The page ends before the row that would take it over its byte budget; the first row
    // always goes in, so a client paging on always moves.
    size_t size = c->Bytes(4);
    if (!first && size > range.maxBytes - std::min(bytes, range.maxBytes)) break;
    first = false;
    bytes += size;
    out.Add(c->Int(1), c->Int(2), c->View(3), c->View(4));
  }
  return out;
}

Status Store::doUpsertSession(const SessionInfo& info) {
  std::string text = EncodeSessionInfo(info);
  return impl_->Write([&] { return impl_->Exec(stmtUpsertSession, info.ID, text); });
}

Status Store::doTouchSession(const std::string& id, int64_t lastSeq, int64_t lastEventAt) {
  return impl_->Write([&] { return impl_->Exec(stmtTouchSession, lastSeq, lastEventAt, id); });
}

Status Store::doSetOnline(const std::string& id, bool online) {
  return impl_->Write([&] { return impl_->Exec(stmtSetOnline, online, id); });
}

Result<std::vector<SessionRow>> Store::doSessions() {
  auto c = impl_->Start(stmtSessions);
  if (!c) return Fail(c.error());
  std::vector<SessionRow> out;
  for (;;) {
    auto row = impl_->Step(*c);
    if (!row) return Fail(row.error());
    if (!*row) break;
    SessionRow r{
        .ID = c->Text(0),
        .LastSeq = c->Int(2),
        .LastEventAt = c->IsNull(3) ? 0 : c->Int(3),
        .OnlineDB = c->Int(4) != 0,
    };
    auto info = DecodeSessionInfo(c->Text(1));
    if (!info)
      return Fail(Error::Prefix(fmt::format("decode session info {}", r.ID), info.error()));
    r.Info = std::move(*info);
    if (!c->IsNull(5)) r.MergeRequest = mergeRequestAt(*c, 5);
    out.push_back(std::move(r));
  }
  return out;
}

Status Store::deleteSessionLocked(const std::string& id, bool& found) {
  if (auto st = impl_->Exec(stmtDeleteSessionEvents, id); !st) return st;
  if (auto st = impl_->Exec(stmtDeleteMergeRequest, id); !st) return st;
  if (auto st = impl_->Exec(stmtDeleteSession, id); !st) return st;
  found = sqlite3_changes(impl_->db) > 0;
  return {};
}

Result<bool> Store::doDeleteSession(const std::string& id) {
  bool found = false;
  auto st = impl_->Write([&] { return deleteSessionLocked(id, found); });
  if (!st) return Fail(st.error());
  return found;
}

Result<std::vector<std::string>> Store::doForgetIdleSessions(
    int64_t before, const std::function<bool(const std::string&)>& keep, size_t max) {
  std::vector<std::string> idle;
  {
    auto c = impl_->Start(stmtSessionsIdleBefore, before);
    if (!c) return Fail(c.error());
    while (idle.size() < max) {
      auto row = impl_->Step(*c);
      if (!row) return Fail(row.error());
      if (!*row) break;
      std::string id = c->Text(0);
      if (!keep || !keep(id)) idle.push_back(std::move(id));
    }
  }
  auto st = impl_->Write([&] {
    for (const auto& id : idle) {
      bool found = false;
      if (auto s = deleteSessionLocked(id, found); !s) return s;
    }
    return Status{};
  });
  if (!st) return Fail(st.error());
  return idle;
}

// ---- settings and container records ----

Result<std::optional<std::string>> Store::doGetSetting(const std::string& key) {
  auto c = impl_->Start(stmtGetSetting, key);
  if (!c) return Fail(c.error());
  auto row = impl_->Step(*c);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(c->Text(0));
}

Status Store::doSetSetting(const std::string& key, const std::string& value) {
  return impl_->Write([&] { return impl_->Exec(stmtSetSetting, key, value); });
}

Status Store::doDeleteSetting(const std::string& key) {
  return impl_->Write([&] { return impl_->Exec(stmtDeleteSetting, key); });
}

Status Store::doUpsertContainer(const std::string& s, const std::string& c, const std::string& r) {
  return impl_->Write([&] { return impl_->Exec(stmtUpsertContainer, s, c, r); });
}

Result<std::optional<ContainerRow>> Store::doGetContainer(const std::string& id) {
  auto c = impl_->Start(stmtGetContainer, id);
  if (!c) return Fail(c.error());
  auto row = impl_->Step(*c);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<ContainerRow>();
  return std::optional<ContainerRow>(ContainerRow{c->Text(0), c->Text(1), c->Text(2)});
}

Status Store::doDeleteContainer(const std::string& id) {
  return impl_->Write([&] { return impl_->Exec(stmtDeleteContainer, id); });
}

Result<std::vector<ContainerRow>> Store::doContainers() {
  auto c = impl_->Start(stmtContainers);
  if (!c) return Fail(c.error());
  std::vector<ContainerRow> out;
  for (;;) {
    auto row = impl_->Step(*c);
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ContainerRow{c->Text(0), c->Text(1), c->Text(2)});
  }
  return out;
}

Status Store::doUpsertMergeRequest(const MergeRequestRow& m) {
  return impl_->Write([&] {
    return impl_->Exec(stmtUpsertMergeRequest, m.SessionID, m.Project, m.Number, m.URL, m.State,
                       m.Branch, m.Target, m.Pushed, m.Error, m.UpdatedAt);
  });
}

Result<std::optional<MergeRequestRow>> Store::doGetMergeRequest(const std::string& id) {
  auto c = impl_->Start(stmtGetMergeRequest, id);
  if (!c) return Fail(c.error());
  auto row = impl_->Step(*c);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<MergeRequestRow>();
  return std::optional<MergeRequestRow>(mergeRequestAt(*c, 0));
}

Status Store::doPing() {
  auto& m = *impl_;
  {
    auto c = m.Start(stmtPing);
    if (!c) return Fail(c.error());
    auto row = m.Step(*c);
    if (!row) return Fail(row.error());
  }
  if (!m.path.empty()) {
    // SQLite goes on writing into an unlinked file without a word; nothing of it would survive
    // a restart.
    struct stat st {};
    if (::stat(m.path.c_str(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino) {
      return Failf(
          "the database file {} has been deleted or replaced since it was opened: what is "
          "written now goes to the old file and is lost when the daemon stops (copy it back "
          "from /proc/{}/fd first)",
          m.path, ::getpid());
    }
  }
  if (!m.path.empty()) {
    // Checked whether a write failed yet or not: a full disk fails the large writes and lets
    // small ones through, so the last write alone would tell one thing now and another next.
    struct statvfs fs {};
    if (::statvfs(DirOf(m.path).c_str(), &fs) == 0) {
      uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
      if (free < minFreeBytes) {
        return Failf("cannot write: the file system of {} is full ({} bytes free, {} wanted)",
                     m.path, free, minFreeBytes);
      }
    }
  }
  if (!m.writeFailure) return {};
  // The last write failed: see whether a write could go through now, without writing.
  Error failure = *m.writeFailure;
  if (auto begun = m.Exec(stmtBegin); !begun) {
    return Failf("cannot write: {}", failure.message());
  }
  (void)m.Exec(stmtRollback);
  m.writeFailure.reset();
  return {};
}

}  // namespace velk
