/*
 * Exercises the store through its public calls and the detail helpers, checking answers and then
 * the rows on disk. A fixture opens a database in a temporary directory; requests run on the
 * store's thread and answer through futures, coroutines or plain handlers. A raw SQLite connection
 * looks at the same file from outside, so committed state can be told apart from what the store
 * reports. For group commits, a gate parks the store's thread while requests queue up, an answer
 * recorder collects results in arrival order, and a commit hook counts or fails commits. Recorders
 * must outlive the handlers that point into them, so they are declared before the gate.
 */
#include "store/store.h"
#include "store/store_testing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "unit/support/support.h"

// POSIX leaves it to the program to declare this. RunProgram passes it on, so the child runs with
// the same environment as the test.
extern char** environ;

namespace velk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine under sanitizers; reaching it means a lost answer.
constexpr auto answerDeadline = 60s;

// Expects a Status or Result to hold no error; more text may be streamed after it.
#define EXPECT_OK(expr)                         \
  switch (0)                                    \
  case 0:                                       \
  default:                                      \
    if (auto&& ok_ = (expr); ok_.has_value()) { \
    } else                                      \
      ADD_FAILURE() << velk::ErrorOf(ok_).message() << " "

// Turns a use_future request into a blocking call. It must not be called on the store's thread,
// since that thread would then be waiting for an answer it has to produce itself.
template <class T>
T Get(std::future<T> f) {
  if (f.wait_for(answerDeadline) != std::future_status::ready) {
    // There is no T to return here, and a late handler could still write into the caller's locals
    // once they are gone, so the process ends instead of the test going on.
    ADD_FAILURE() << "no answer from the store";
    std::abort();
  }
  return f.get();
}

// The value of a result that must have succeeded.
template <class T>
T Value(Result<T> r) {
  // The failure is recorded but does not stop the test: the caller goes on with a
  // default-constructed value, so T must have one. Tests that index into the returned vector check
  // its size first where a wrong size is plausible.
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return T{};
  }
  return std::move(*r);
}

using testing::TempDir;

// A second connection to the same file, as another process would have it.
class RawDB {
 public:
  using Row = std::vector<std::optional<std::string>>;

  // Without SQLITE_OPEN_CREATE a missing file is an error, so the store must have created the
  // database before a RawDB is opened on it.
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
    // Waits up to 5000 ms for a lock the store holds, rather than failing at once when the two
    // connections collide.
    sqlite3_busy_timeout(db_, 5000);
  }
  // sqlite3_close refuses to close while statements are open, which is why Query finalizes its
  // statement before returning.
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    }
    // Freeing null does nothing, so the success path, where err stays null, needs no branch of its
    // own.
    sqlite3_free(err);
  }

  // Every row, each column as text or nullopt for NULL; params bound as text.
  std::vector<Row> Query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* s = nullptr;
    std::vector<Row> rows;
    // When preparing fails, s stays null and there is nothing to finalize, so returning early
    // leaks nothing.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own copy
      // of the text. Text may be compared with an INTEGER column because the column's affinity
      // converts it: "12" bound to seq=? matches the integer 12.
      sqlite3_bind_text(s, int(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // Numbers come back converted to text, so an integer 0 reads as "0", while SQL NULL gives
        // a null pointer. The buffer belongs to the statement and is good only until the next
        // step, so the text is copied into the row right away.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        row.push_back(p ? std::optional<std::string>(p) : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    // The loop ends on the first code that is not a row. Anything but SQLITE_DONE is an error part
    // way through, and the rows read before it are still returned.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
    return rows;
  }

  // The first column of the first row ("" when there is none or it is NULL).
  std::string One(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = Query(sql, params);
    // The order of the tests matters: the first row is looked at only once it exists, and its
    // first column only once the row has one.
    return rows.empty() || rows[0].empty() || !rows[0][0] ? "" : *rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs a program (no shell) and returns what it wrote to standard output and error.
std::string RunProgram(const std::vector<std::string>& args, const fs::path& outFile) {
  // Output goes to a file rather than a pipe, so the child cannot block on a full pipe while the
  // parent sits in waitpid.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the open above: file actions run in order, and descriptor 2 has to become a
  // copy of the already redirected descriptor 1. O_TRUNC there lets a test use one output file for
  // several runs.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  // posix_spawnp takes non-const pointers but does not modify the strings. They point into args,
  // which outlives the call.
  for (auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // Looks the program up in PATH. It returns the error number itself instead of setting errno,
  // which is why strerror is given rc below.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << args[0] << ": " << std::strerror(rc);
    return "";
  }
  int status = 0;
  // The child must have ended before its file is read, or the output could be incomplete.
  waitpid(pid, &status, 0);
  // A bad exit is recorded without returning, so the caller's comparison still shows what the
  // program printed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
  std::ifstream in(outFile);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the permission bits alone: the mask drops the file type, so a regular file's 0100600
// becomes 0600. A failed stat yields 0, which matches none of the modes the tests expect.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << p << ": " << std::strerror(errno);
    return 0;
  }
  return st.st_mode & 07777;
}

// Parks the store's thread inside a read's completion handler (which, having no executor of its
// own, runs on that thread) until Release, so that requests made meanwhile wait in the queue
// together, as they do under load.
class Gate {
 public:
  // The shared future is made from release_, so release_ has to be declared before open_: members
  // are initialized in declaration order.
  explicit Gate(Store& store) : open_(release_.get_future().share()) {
    auto parked = std::make_shared<std::promise<void>>();
    auto isParked = parked->get_future();
    // The handler owns what it uses, a share of the promise and a copy of the future, and does not
    // touch the Gate. That allows the Gate to be destroyed right after Release, while the handler
    // is still waking up. The session need not exist, as the answer is ignored.
    store.LastSeq("gate", [parked, open = open_](Result<int64_t>) {
      parked->set_value();
      open.wait();
    });
    // Returns only when the store's thread is known to be parked. Otherwise requests made just
    // after construction could still be picked up one by one instead of together.
    Get(std::move(isParked));
  }
  // Leaving the scope opens the gate, so the tests put it in a block of its own and wait for
  // answers after that block. Waiting inside it would never see the queued requests answered.
  ~Gate() { Release(); }
  void Release() {
    // Setting a promise twice throws, and an explicit Release is followed by the one in the
    // destructor, so the flag lets the second pass through.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> open_;
  bool released_ = false;
};

// Answers that arrive on the store's thread, recorded in arrival order.
template <class R>
class Answers {
 public:
  // All slots exist from the start, so R needs a default value, and handler i can store into its
  // slot without moving the others.
  explicit Answers(size_t n) : results_(n) {}
  auto Handler(size_t i) {
    // The handler keeps a bare pointer to this object, so the object must stay alive until the
    // last answer. Each index should be handed out for one request, because Wait counts answers
    // and does not look at which slots they filled.
    return [this, i](R r) {
      std::lock_guard lk(mu_);
      results_[i] = std::move(r);
      order_.push_back(i);
      cv_.notify_all();
    };
  }
  void Wait() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, answerDeadline, [&] { return order_.size() == results_.size(); })) {
      ADD_FAILURE() << "only " << order_.size() << " of " << results_.size() << " answers";
      // Handlers still outstanding would write into this object after the test had unwound, so the
      // process stops here.
      std::abort();
    }
  }
  // Reads without the lock, so it is for use after Wait. Wait takes the mutex after the last
  // handler has released it, which makes that handler's writes visible to the test's thread.
  const R& operator[](size_t i) const { return results_[i]; }
  const std::vector<size_t>& order() const { return order_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<R> results_;     // guarded by mu_
  std::vector<size_t> order_;  // guarded by mu_
};

// Everything but the id and model is fixed, so calling it again with the same arguments gives an
// equal value. Tests rely on that to compare a whole record read back from the store.
SessionInfo Info(std::string id, std::string model = "m1") {
  return SessionInfo{.ID = std::move(id),
                     .Name = "name",
                     .Cwd = "/work",
                     .Model = std::move(model),
                     .Provider = "p",
                     .Agent = true,
                     .Repo = std::nullopt,
                     .StartedAt = 1700000000000};
}

// The time follows from the seq, so a test can tell which event set a session's time: seq 1 gives
// 1001 and seq 5 gives 1005.
Event Ev(std::string session, int64_t seq, std::string payload = R"({"type":"x"})",
         std::string type = "x") {
  return Event{.SessionID = std::move(session),
               .Seq = seq,
               .TS = 1000 + seq,
               .Type = std::move(type),
               .Payload = std::move(payload)};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override {
    // Tests that hand the file to another program reset the pointer first, so it may be null here.
    // A store the test closed itself is closed a second time, which must succeed too.
    if (store) {
      EXPECT_OK(store->Close());
    }
  }
  void Reopen() {
    // On the first call, from SetUp, there is no store yet and this only opens one. Later calls
    // close the old store before opening the same path, so what is read afterwards came from the
    // file.
    if (store) {
      EXPECT_OK(store->Close());
    }
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
  }

  Status Append(Event e) {
    return Get(detail::AppendEvent(*store, std::move(e), asio::use_future));
  }
  Status Set(std::string k, std::string v) {
    return Get(store->SetSetting(std::move(k), std::move(v), asio::use_future));
  }
  std::optional<std::string> Setting(std::string k) {
    return Value(Get(store->GetSetting(std::move(k), asio::use_future)));
  }
  std::vector<int64_t> Seqs(const std::string& id, int64_t after, int64_t limit) {
    std::vector<int64_t> seqs;
    for (auto& e : Value(Get(detail::EventsAfter(*store, id, after, limit, asio::use_future)))) {
      seqs.push_back(e.Seq);
    }
    return seqs;
  }

  // The order of these members matters: path is built from dir, so dir comes first, and
  // destruction runs backwards, so the store goes before the directory its file is in.
  TempDir dir;
  std::string path = (fs::path(dir.path()) / "velk.db").string();
  std::shared_ptr<Store> store;
};

// ---- opening ----

TEST_F(StoreTest, FileHoldsTheSchemaInWALMode) {
  // The store lets go of the file before another program opens it.
  EXPECT_OK(store->Close());
  store.reset();
  // Needs the sqlite3 command line program in PATH. SQLite keeps the text of each CREATE
  // statement, line breaks included, so even a change of layout in the schema makes the comparison
  // below fail.
  std::string schema =
      RunProgram({"sqlite3", "-batch", path, ".schema"}, fs::path(dir.path()) / "out");
  EXPECT_EQ(schema,
            "CREATE TABLE events(\n"
            "  sessionId TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL,\n"
            "  type TEXT NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(sessionId, seq));\n"
            "CREATE TABLE sessions(\n"
            "  id TEXT PRIMARY KEY, info TEXT NOT NULL,\n"
            "  lastSeq INTEGER NOT NULL DEFAULT 0, lastEventAt INTEGER, online INTEGER DEFAULT "
            "0);\n"
            "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
            "CREATE TABLE containers(\n"
            "  sessionId TEXT PRIMARY KEY, containerId TEXT NOT NULL, repo TEXT NOT NULL);\n"
            "CREATE TABLE merge_requests(\n"
            "  sessionId TEXT PRIMARY KEY, project TEXT NOT NULL, number INTEGER NOT NULL,\n"
            "  url TEXT NOT NULL, state TEXT NOT NULL, branch TEXT NOT NULL, target TEXT NOT "
            "NULL,\n"
            "  pushed TEXT NOT NULL, error TEXT NOT NULL, updatedAt INTEGER NOT NULL);\n"
            "CREATE INDEX idx_events_session ON events(sessionId, seq);\n");
  // WAL mode is recorded in the database file itself, so a separate process sees it after the
  // store has closed.
  EXPECT_EQ(
      RunProgram({"sqlite3", "-batch", path, "PRAGMA journal_mode"}, fs::path(dir.path()) / "out"),
      "wal\n");
}

TEST_F(StoreTest, OpenFailuresAreReportedWithTheirStep) {
  fs::path notADatabase = fs::path(dir.path()) / "garbage.db";
  // Text that does not start with SQLite's file header, so the file opens but cannot be read as a
  // database.
  std::ofstream(notADatabase) << std::string(8192, 'x');
  // The length 4 in the first path is needed: built from a plain literal, the string would end at
  // the NUL and add nothing. That path is refused in the open step, while the missing directory
  // and the garbage file only show up when the schema is applied.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {(fs::path(dir.path()) / "velk").string() + std::string("\0.db", 4), "open sqlite: "},
      {(fs::path(dir.path()) / "missing" / "velk.db").string(),
       "apply schema: unable to open database file"},
      {notADatabase.string(), "apply schema: file is not a database"},
  };
  for (const auto& c : cases) {
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
  }
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "velk")) << "the path was not cut at the NUL byte";
}

TEST_F(StoreTest, NewFilesAreOwnerOnlyAndExistingFilesKeepTheirMode) {
  EXPECT_OK(store->Close());
  store.reset();
  // So that only the store decides the mode; restored however the test ends.
  struct UmaskGuard {
    // umask sets the new mask and returns the old one. The mask belongs to the whole process and
    // would hide a store that asks for too much: under 077, a file created with 0644 also ends up
    // as 0600.
    mode_t old = umask(0);
    ~UmaskGuard() { umask(old); }
  } umaskGuard;
  struct Case {
    std::string name;
    std::optional<mode_t> existing;
    mode_t want;
  } cases[] = {{"new.db", std::nullopt, 0600}, {"old.db", 0640, 0640}};
  for (const auto& c : cases) {
    fs::path p = fs::path(dir.path()) / c.name;
    if (c.existing) {
      // An empty file is a valid empty database to SQLite, so the store can open it and add its
      // schema while the mode set below stays in place.
      std::ofstream(p).close();
      ::chmod(p.c_str(), *c.existing);
    }
    auto s = Store::Open(p.string());
    ASSERT_TRUE(s) << s.error().message();
    // A write makes sure the -wal and -shm files are there to look at. They are checked before
    // Close, because SQLite normally removes them when the last connection closes.
    EXPECT_OK(Get((*s)->SetSetting("k", "v", asio::use_future)));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path f = p.string() + suffix;
      EXPECT_EQ(ModeOf(f), c.want) << f;
    }
    EXPECT_OK((*s)->Close());
  }
}

TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  EXPECT_OK(Get(store->UpsertSession(Info("s1"), asio::use_future)));
  EXPECT_OK(Append(Ev("s1", 1)));
  EXPECT_OK(Set("gitlab_pat", "secret"));
  EXPECT_OK(Get(store->UpsertContainer("s1", "c1", "g/p", asio::use_future)));
  Reopen();
  auto sessions = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Info, Info("s1"));
  EXPECT_EQ(Seqs("s1", 0, 10), std::vector<int64_t>{1});
  EXPECT_EQ(Setting("gitlab_pat"), "secret");
  EXPECT_TRUE(Value(Get(store->GetContainer("s1", asio::use_future))).has_value());
}

// ---- event log ----

TEST_F(StoreTest, DuplicateEventKeepsTheFirstAndEmptyPayloadIsStoredAsBraces) {
  EXPECT_OK(Append(Ev("s", 1, R"({"first":true})", "first")));
  Event dup = Ev("s", 1, R"({"second":true})", "second");
  // Every column outside the key now differs from the first event, whose time is 1001, so a
  // replacement would show in whichever column it touched.
  dup.TS = 99;
  // A repeated key is answered as success, so a caller may send an event again without handling an
  // error.
  EXPECT_OK(Append(dup));
  EXPECT_OK(Append(Ev("s", 2, "")));
  auto events = Value(Get(detail::EventsAfter(*store, "s", 0, 10, asio::use_future)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Payload, R"({"first":true})");
  EXPECT_EQ(events[0].Type, "first");
  EXPECT_EQ(events[0].TS, 1001);
  EXPECT_EQ(events[1].Payload, "{}");
  // Read from the file directly, to show that the braces are what is stored and not something put
  // in while reading.
  EXPECT_EQ(RawDB(path).One("SELECT payload FROM events WHERE seq=2"), "{}");
}

TEST_F(StoreTest, LastSeqIsZeroWithoutEventsAndTheHighestOtherwise) {
  EXPECT_EQ(Value(Get(store->LastSeq("none", asio::use_future))), 0);
  // The highest seq is neither first nor last, so an answer taken from insertion order would give
  // 3 or 5 instead of 7.
  for (int64_t seq : {3, 7, 5})
    EXPECT_OK(Append(Ev("s", seq)));
  EXPECT_EQ(Value(Get(store->LastSeq("s", asio::use_future))), 7);
}

TEST_F(StoreTest, EventsAfterIsBoundedAscendingAndPerSession) {
  // Inserted out of order, so ascending results must come from sorting by seq.
  for (int64_t seq : {5, -1, 3, 0, 1, 4, 2})
    EXPECT_OK(Append(Ev("s", seq)));
  // Seq 6 lies above all of this session's own, so it would turn up in the case after 5 if reads
  // were not limited to one session.
  EXPECT_OK(Append(Ev("other", 6)));
  struct Case {
    int64_t after;
    int64_t limit;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 100, {1, 2, 3, 4, 5}},  // 0 and below never reach a reader that starts at 0
      {0, 3, {1, 2, 3}},          // exactly limit, lowest first
      {2, 2, {3, 4}},
      {5, 10, {}},
      {-5, 2, {-1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Seqs("s", c.after, c.limit), c.want) << "after " << c.after << " limit " << c.limit;
  }
  EXPECT_EQ(Seqs("nobody", 0, 10), std::vector<int64_t>{});
}

TEST_F(StoreTest, EventsPageHandsOverFullPiecesInReadOrderAndReturnsTheRest) {
  for (int64_t seq = 1; seq <= 7; ++seq)
    EXPECT_OK(Append(Ev("s", seq, fmt::format(R"({{"n":{}}})", seq), fmt::format("t{}", seq))));
  // Every row as stored, wherever it lands.
  auto check = [](const EventRows& rows) {
    // A row's time, type and payload all derive from its seq, so a row whose columns were mixed up
    // with another's fails here. For seq 4 they are 1004, "t4" and {"n":4}.
    for (size_t i = 0; i < rows.size(); ++i) {
      EventView e = rows[i];
      EXPECT_EQ(e.SessionID, "s");
      EXPECT_EQ(e.TS, 1000 + e.Seq);
      EXPECT_EQ(e.Type, fmt::format("t{}", e.Seq));
      EXPECT_EQ(e.Payload, fmt::format(R"({{"n":{}}})", e.Seq));
    }
  };
  // With limit 10 and pieces of 3, seven events give two full pieces and a rest of {7}. A piece is
  // handed over only when full, so limit 2 produces none and both events are in the rest. Both
  // bounds are exclusive: after 2 and before 6 leaves 5, 4, 3.
  struct Case {
    EventRange range;
    size_t piece;
    std::vector<std::vector<int64_t>> pieces;
    std::vector<int64_t> rest;
  } cases[] = {
      {{.limit = 10}, 3, {{1, 2, 3}, {4, 5, 6}}, {7}},
      {{.limit = 6}, 3, {{1, 2, 3}, {4, 5, 6}}, {}},  // a page ending on a piece's end
      {{.limit = 2}, 3, {}, {1, 2}},
      // Backward pages are read from the top, highest seq first.
      {{.before = 7, .limit = 10}, 4, {{6, 5, 4, 3}}, {2, 1}},
      {{.before = 7, .limit = 4}, 3, {{6, 5, 4}}, {3}},
      {{.after = 2, .before = 6, .limit = 10}, 3, {{5, 4, 3}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<int64_t>> pieces;
    // Rows are reduced to their seqs inside the callback, so the test keeps nothing of the piece
    // after it returns.
    auto onPiece = [&](EventRows events) {
      check(events);
      auto& seqs = pieces.emplace_back();
      for (size_t i = 0; i < events.size(); ++i)
        seqs.push_back(events[i].Seq);
    };
    // The pieces are compared only after the final answer has arrived, when no more of them can
    // follow.
    auto rest = Value(Get(store->EventsPage("s", c.range, c.piece, onPiece, asio::use_future)));
    check(rest);
    std::vector<int64_t> restSeqs;
    for (size_t i = 0; i < rest.size(); ++i)
      restSeqs.push_back(rest[i].Seq);
    EXPECT_EQ(pieces, c.pieces) << "limit " << c.range.limit;
    EXPECT_EQ(restSeqs, c.rest) << "limit " << c.range.limit;
  }
}

TEST_F(StoreTest, EventsPageStopsAtItsByteBudgetButAlwaysHoldsOneEvent) {
  // Payloads of 10, 20, ..., 60 bytes for seqs 1..6.
  for (int64_t seq = 1; seq <= 6; ++seq)
    EXPECT_OK(Append(Ev("s", seq, std::string(size_t(10 * seq), 'x'))));
  // With a piece size of 0 and no callback the whole page comes back as the answer.
  auto seqs = [&](EventRange range) {
    std::vector<int64_t> out;
    auto rows = Value(Get(store->EventsPage("s", range, 0, {}, asio::use_future)));
    for (size_t i = 0; i < rows.size(); ++i)
      out.push_back(rows[i].Seq);
    return out;
  };
  // The budget counts payload bytes: 10 + 20 + 30 is exactly 60, so three events fit, while at 59
  // the third would exceed it and two remain. Reading downward from 7, 60 + 50 uses up 110. The
  // first event is taken whatever its size, but a range with nothing in it still gives an empty
  // page.
  struct Case {
    EventRange range;
    std::vector<int64_t> want;
  } cases[] = {
      {{.limit = 10, .maxBytes = 60}, {1, 2, 3}},             // exactly the budget
      {{.limit = 10, .maxBytes = 59}, {1, 2}},                // the next event would go over
      {{.after = 5, .limit = 10, .maxBytes = 1}, {6}},        // one event even when larger
      {{.limit = 2, .maxBytes = 1000}, {1, 2}},               // the count still bounds it
      {{.before = 7, .limit = 10, .maxBytes = 110}, {6, 5}},  // the newest kept, read downward
      {{.before = 2, .limit = 10, .maxBytes = 0}, {1}},
      {{.after = 0, .before = 1, .limit = 10}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seqs(c.range), c.want) << "maxBytes " << c.range.maxBytes;
}

// ---- session records ----

TEST_F(StoreTest, UpsertSessionReplacesOnlyTheInfo) {
  RawDB raw(path);
  EXPECT_OK(Get(store->UpsertSession(Info("s", "m1"), asio::use_future)));
  // A fresh record takes the schema's defaults: lastSeq 0, no event time, offline.
  EXPECT_EQ(
      raw.Query("SELECT info, lastSeq, lastEventAt, online FROM sessions"),
      (std::vector<RawDB::Row>{{EncodeSessionInfo(Info("s", "m1")), "0", std::nullopt, "0"}}));

  // The next two calls move the other three columns off their defaults. An upsert that deleted and
  // inserted the row again would reset them, and the checks below would see it.
  EXPECT_OK(Get(store->TouchSession("s", 9, 5000, asio::use_future)));
  EXPECT_OK(Get(store->SetOnline("s", true, asio::use_future)));
  EXPECT_OK(Get(store->UpsertSession(Info("s", "m2"), asio::use_future)));
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Info.Model, "m2");
  EXPECT_EQ(rows[0].LastSeq, 9);
  EXPECT_EQ(rows[0].LastEventAt, 5000);
  EXPECT_TRUE(rows[0].OnlineDB);
}

TEST_F(StoreTest, TouchSessionKeepsTheLargerSeqButAlwaysSetsTheTime) {
  EXPECT_OK(Get(store->UpsertSession(Info("s"), asio::use_future)));
  EXPECT_OK(Get(store->TouchSession("s", 10, 100, asio::use_future)));
  // The lower seq 4 must not pull lastSeq back from 10, yet the same call still moves the time
  // from 100 to 200.
  EXPECT_OK(Get(store->TouchSession("s", 4, 200, asio::use_future)));
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LastSeq, 10);
  EXPECT_EQ(rows[0].LastEventAt, 200);
  // No row for the id: nothing changes, no error.
  EXPECT_OK(Get(store->TouchSession("ghost", 1, 1, asio::use_future)));
  EXPECT_OK(Get(store->SetOnline("ghost", true, asio::use_future)));
  EXPECT_EQ(Value(Get(store->Sessions(asio::use_future))).size(), 1u);
}

TEST_F(StoreTest, SessionsAreListedInByteOrderWithNullTimeAsZero) {
  // Bytewise, upper case sorts before lower case: A is 0x41, B 0x42, a 0x61, b 0x62. An order that
  // ignored case would put a and A side by side.
  for (const char* id : {"a", "B", "b", "A"}) {
    EXPECT_OK(Get(store->UpsertSession(Info(id), asio::use_future)));
  }
  EXPECT_OK(Get(store->TouchSession("b", 3, 777, asio::use_future)));
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  std::vector<std::string> ids;
  for (auto& r : rows)
    ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "a", "b"}));
  // Session A was never touched, so its time is NULL in the table and has to read as 0.
  EXPECT_EQ(rows[0].LastEventAt, 0);
  EXPECT_EQ(rows[3].LastEventAt, 777);
  EXPECT_EQ(rows[1].Info, Info("B"));
}

TEST_F(StoreTest, OneUndecodableInfoFailsTheWholeListing) {
  EXPECT_OK(Get(store->UpsertSession(Info("good"), asio::use_future)));
  // Written through the raw connection because UpsertSession encodes a SessionInfo and so cannot
  // produce broken text. The listing gives an error naming the bad id, not the rows it could
  // decode.
  RawDB(path).Exec("INSERT INTO sessions(id, info) VALUES('bad-1', 'not json')");
  auto rows = Get(store->Sessions(asio::use_future));
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().message().starts_with("decode session info bad-1: "))
      << rows.error().message();
}

TEST_F(StoreTest, ForgettingSessionsTakesRecordAndEventsTogether) {
  auto event = [](const char* id, int64_t seq) { return Event{id, seq, seq, "message", "{}"}; };
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    EXPECT_OK(Get(store->UpsertSession(Info(id), asio::use_future)));
    EXPECT_OK(Append(event(id, 1)));
  }
  // Last events at 100 (a), 200 (b), 300 (c), 400 (d); e has no time and counts as oldest.
  int64_t at = 0;
  for (const char* id : {"a", "b", "c", "d"})
    EXPECT_OK(Get(store->TouchSession(id, 1, at += 100, asio::use_future)));

  EXPECT_EQ(Value(Get(store->DeleteSession("b", asio::use_future))), true);
  EXPECT_EQ(Value(Get(store->DeleteSession("b", asio::use_future))), false) << "gone already";
  EXPECT_EQ(Seqs("b", 0, 10), std::vector<int64_t>{});
  EXPECT_EQ(Seqs("a", 0, 10), std::vector<int64_t>{1});

  // A commit that fails undoes both halves.
  detail::SetCommitHook(*store, [] { return 1; });
  // SQLite turns a commit into a rollback when the commit hook returns nonzero. The delete is
  // therefore carried out and then undone, and the caller hears of the failure.
  EXPECT_FALSE(Get(store->DeleteSession("c", asio::use_future)));
  // Taken off again at once, since the hook would make the store's later commits fail as well.
  detail::SetCommitHook(*store, {});
  EXPECT_EQ(Seqs("c", 0, 10), std::vector<int64_t>{1});
  // Of the five sessions only b is gone: a, c, d and e are left.
  EXPECT_EQ(Value(Get(store->Sessions(asio::use_future))).size(), 4u);

  // Older than 450 (all of them), a kept; at most two per call.
  auto keepA = [](const std::string& id) { return id == "a"; };
  // The session that is kept does not use up the limit: although a is old enough too, the first
  // call still forgets two, c and d. The second finds only e, and the third has nothing left to
  // do.
  EXPECT_EQ(Value(Get(store->ForgetIdleSessions(450, keepA, 2, asio::use_future))),
            (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(Value(Get(store->ForgetIdleSessions(450, keepA, 2, asio::use_future))),
            std::vector<std::string>{"e"});
  EXPECT_EQ(Value(Get(store->ForgetIdleSessions(450, keepA, 2, asio::use_future))),
            std::vector<std::string>{});
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "a");
  EXPECT_EQ(Seqs("e", 0, 10), std::vector<int64_t>{});
  EXPECT_EQ(Seqs("a", 0, 10), std::vector<int64_t>{1});
  // The cut-off is strict: a's last event at 100 is not older than 100.
  EXPECT_EQ(Value(Get(store->ForgetIdleSessions(100, {}, 10, asio::use_future))),
            std::vector<std::string>{});
}

// ---- settings and container records ----

TEST_F(StoreTest, SettingsGetSetDelete) {
  EXPECT_EQ(Setting("gitlab_pat"), std::nullopt);
  EXPECT_OK(Set("gitlab_pat", "one"));
  EXPECT_OK(Set("gitlab_pat", "two"));
  EXPECT_EQ(Setting("gitlab_pat"), "two");
  // Two writes to one key leave one row, so the second replaced the value instead of adding to it.
  EXPECT_EQ(RawDB(path).One("SELECT count(*) FROM settings"), "1");
  EXPECT_OK(Set("empty", ""));
  // A missing key and an empty value are different answers, nullopt against "", and callers can
  // tell them apart.
  EXPECT_EQ(Setting("empty"), "") << "a stored empty text is found";
  EXPECT_OK(Get(store->DeleteSetting("gitlab_pat", asio::use_future)));
  EXPECT_EQ(Setting("gitlab_pat"), std::nullopt);
  // Deleting a key that does not exist succeeds, so callers need not look first.
  EXPECT_OK(Get(store->DeleteSetting("never-set", asio::use_future)));
}

TEST_F(StoreTest, ContainersGetUpsertDelete) {
  auto get = [&](std::string id) {
    return Value(Get(store->GetContainer(std::move(id), asio::use_future)));
  };
  EXPECT_FALSE(get("s1").has_value());
  EXPECT_OK(Get(store->UpsertContainer("s1", "c1", "g/one", asio::use_future)));
  // Both the container and the repo change, so the checks below show that the second upsert
  // replaced the whole record.
  EXPECT_OK(Get(store->UpsertContainer("s1", "c2", "g/two", asio::use_future)));
  auto row = get("s1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->SessionID, "s1");
  EXPECT_EQ(row->ContainerID, "c2");
  EXPECT_EQ(row->Repo, "g/two");
  EXPECT_EQ(RawDB(path).One("SELECT count(*) FROM containers"), "1");
  EXPECT_OK(Get(store->DeleteContainer("s1", asio::use_future)));
  EXPECT_FALSE(get("s1").has_value());
  EXPECT_OK(Get(store->DeleteContainer("s1", asio::use_future)));
}

TEST_F(StoreTest, MergeRequestsGoWithTheirSessionsList) {
  auto get = [&](std::string id) {
    return Value(Get(store->GetMergeRequest(std::move(id), asio::use_future)));
  };
  EXPECT_OK(Get(store->UpsertSession(Info("s1"), asio::use_future)));
  EXPECT_OK(Get(store->UpsertSession(Info("s2"), asio::use_future)));
  EXPECT_EQ(get("s1"), std::nullopt);
  MergeRequestRow mr{.SessionID = "s1",
                     .Project = "g/app",
                     .Number = 7,
                     .URL = "https://gitlab/g/app/-/merge_requests/7",
                     .State = "opened",
                     .Branch = "velk/abc",
                     .Target = "main",
                     .Pushed = "1234",
                     .UpdatedAt = 5};
  EXPECT_OK(Get(store->UpsertMergeRequest(mr, asio::use_future)));
  // The second upsert changes one field and fills another that was left out before. Comparing
  // whole rows afterwards also shows that the remaining fields came through intact.
  mr.State = "merged";
  mr.Error = "a push failed";
  EXPECT_OK(Get(store->UpsertMergeRequest(mr, asio::use_future)));
  EXPECT_EQ(get("s1"), mr);
  // The list carries it beside its session, and none beside the other.
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), 2u);
  // Sessions come back in id order, so index 0 is s1 and index 1 is s2.
  EXPECT_EQ(rows[0].MergeRequest, mr);
  EXPECT_EQ(rows[1].MergeRequest, std::nullopt);
  // Forgetting the session forgets it.
  EXPECT_TRUE(Value(Get(store->DeleteSession("s1", asio::use_future))));
  EXPECT_EQ(get("s1"), std::nullopt);
}

// ---- closing ----

TEST_F(StoreTest, CloseFinishesQueuedRequestsAndRefusesLaterOnes) {
  constexpr size_t n = 200;
  Answers<Status> answers(n);
  for (size_t i = 0; i < n; ++i) {
    detail::AppendEvent(*store, Ev("s", int64_t(i + 1)), answers.Handler(i));
  }
  // Called while many of the 200 writes may still be queued. Close must see them through, so each
  // handler gets a success rather than a refusal.
  EXPECT_OK(store->Close());
  answers.Wait();
  for (size_t i = 0; i < n; ++i)
    EXPECT_OK(answers[i]);

  // A request to a closed store is still answered through the completion it was given, with an
  // error in the result, so callers need no second way to notice the refusal.
  auto refused = Get(store->LastSeq("s", asio::use_future));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sql: database is closed");
  asio::io_context ioc;
  std::optional<Status> viaCoroutine;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        viaCoroutine = co_await store->SetSetting("k", "v", asio::use_awaitable);
      },
      asio::detached);
  // Returns as soon as the coroutine has finished. If the refusal never arrived, the deadline
  // would end the run and the optional would still be empty.
  ioc.run_for(answerDeadline);
  ASSERT_TRUE(viaCoroutine.has_value());
  ASSERT_FALSE(*viaCoroutine);
  EXPECT_EQ(viaCoroutine->error().message(), "sql: database is closed");
  // Closing again has to succeed, because Reopen and TearDown also close a store that a test may
  // have closed already.
  EXPECT_OK(store->Close()) << "a second Close";

  Reopen();
  // Seqs ran from 1 to 200, so a last seq of 200 shows that the final queued write reached the
  // file before Close returned.
  EXPECT_EQ(Value(Get(store->LastSeq("s", asio::use_future))), int64_t(n));
}

// ---- completion forms and concurrency ----

TEST_F(StoreTest, CoroutineResumesOnItsOwnExecutor) {
  EXPECT_OK(Append(Ev("s", 42)));
  asio::io_context ioc;
  // The io_context is run by this thread further down, so the coroutine must resume here and not
  // on the store's thread that produced the answer.
  std::thread::id ioThread = std::this_thread::get_id();
  std::optional<std::thread::id> resumedOn;
  std::optional<int64_t> seq;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        seq = Value(co_await store->LastSeq("s", asio::use_awaitable));
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  ioc.run_for(answerDeadline);
  EXPECT_EQ(seq, 42);
  EXPECT_EQ(resumedOn, ioThread);
}

TEST_F(StoreTest, APendingAnswerKeepsItsExecutorRunning) {
  EXPECT_OK(Append(Ev("s", 42)));
  asio::io_context ioc;
  std::optional<int64_t> seq;
  Gate gate(*store);
  // Binding the executor makes the handler run inside run_for, on this thread, so seq needs no
  // lock.
  store->LastSeq("s", asio::bind_executor(ioc, [&](Result<int64_t> r) { seq = Value(r); }));
  // Held back until the io_context has nothing else to do: the pending request alone must keep
  // run_for from returning before the answer arrives.
  asio::post(ioc, [&] { gate.Release(); });
  // The posted function releases the gate and is then done. Were the pending request not counted
  // as work, run_for would return right there, before the answer was delivered, and seq would stay
  // empty.
  ioc.run_for(answerDeadline);
  EXPECT_EQ(seq, 42);
}

TEST_F(StoreTest, ManyCallersAtOnceLoseNothing) {
  constexpr int futureThreads = 4, coroutines = 8, perCaller = 100;
  // Atomic because plain threads and both threads running the io_context report into it. Failures
  // are counted and checked once, after everything has been joined.
  std::atomic<int> errors{0};
  auto check = [&](bool ok) {
    if (!ok) ++errors;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < futureThreads; ++t) {
    // The index is captured by value, as the loop variable has moved on by the time the thread
    // reads it. Each caller writes to its own session, which lets the totals be checked per
    // session at the end.
    threads.emplace_back([&, t] {
      std::string id = "thread-" + std::to_string(t);
      check(Get(store->UpsertSession(Info(id), asio::use_future)).has_value());
      for (int i = 1; i <= perCaller; ++i) {
        check(Get(detail::RecordEvent(*store, Ev(id, i), asio::use_future)).has_value());
        if (i % 10 == 0) check(Get(store->Sessions(asio::use_future)).has_value());
      }
    });
  }
  asio::io_context ioc;
  for (int c = 0; c < coroutines; ++c) {
    asio::co_spawn(
        ioc,
        [&, c]() -> asio::awaitable<void> {
          std::string id = "coro-" + std::to_string(c);
          check((co_await store->UpsertSession(Info(id), asio::use_awaitable)).has_value());
          for (int i = 1; i <= perCaller; ++i) {
            auto r = co_await detail::RecordEvent(*store, Ev(id, i), asio::use_awaitable);
            check(r.has_value());
            if (i % 10 == 0) {
              // The ten events just recorded must be readable as soon as their answers are in: at
              // i = 30 this asks for those after 20 and expects 21 to 30.
              auto page = co_await detail::EventsAfter(*store, id, i - 10, 10, asio::use_awaitable);
              check(page && page->size() == 10);
            }
          }
        },
        asio::detached);
  }
  // Two threads run the io_context, so a coroutine may resume on either of them between one
  // request and the next.
  std::thread io1([&] { ioc.run_for(answerDeadline); });
  ioc.run_for(answerDeadline);
  io1.join();
  for (auto& t : threads)
    t.join();

  EXPECT_EQ(errors.load(), 0);
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), size_t(futureThreads + coroutines));
  for (auto& row : rows) {
    // RecordEvent has to advance the session's record along with the stored event, so both the
    // last seq and the number of events must reach 100. The read limit of 1000 leaves room for
    // surplus events to show.
    EXPECT_EQ(row.LastSeq, perCaller) << row.ID;
    EXPECT_EQ(Seqs(row.ID, 0, 1000).size(), size_t(perCaller)) << row.ID;
  }
}

// ---- group commit ----

// Counts commits (autocommits included) on the store's connection.
class CommitCounter {
 public:
  // The hook points at this object, so the destructor takes it off. The counter must be destroyed
  // while the store it refers to still exists.
  explicit CommitCounter(Store& store) : store_(store) {
    detail::SetCommitHook(store_, [this] {
      ++commits_;
      // exchange clears the flag as it reads it, so one FailNext fails exactly one commit. The
      // failed commit is still counted.
      return failNext_.exchange(false) ? 1 : 0;
    });
  }
  ~CommitCounter() { detail::SetCommitHook(store_, nullptr); }
  int commits() const { return commits_; }
  void FailNext() { failNext_ = true; }

 private:
  Store& store_;
  std::atomic<int> commits_{0};
  std::atomic<bool> failNext_{false};
};

TEST_F(StoreTest, WaitingWritesCommitTogetherAndAnswerOnlyOnceVisible) {
  // 300 writes that wait together: one group of the largest size and one of the rest. Each
  // answer checks, from another connection, that its own row is already committed.
  constexpr size_t n = 300;
  // The connection and the vectors are declared ahead of the gate because the handlers use them by
  // reference after it opens.
  RawDB raw(path);
  CommitCounter counter(*store);
  std::vector<bool> visible(n);  // written on the store's thread only
  Answers<Status> answers(n);
  {
    Gate gate(*store);
    for (size_t i = 0; i < n; ++i) {
      detail::AppendEvent(
          *store, Ev("s", int64_t(i)), [&, i, done = answers.Handler(i)](Status s) mutable {
            // Runs on the store's thread at the moment of the answer. A second connection sees
            // committed rows only, so a count of 1 proves that the commit came before the answer.
            // In WAL mode this read is not held up by the store's writing.
            visible[i] =
                raw.One("SELECT count(*) FROM events WHERE seq=?", {std::to_string(i)}) == "1";
            done(std::move(s));
          });
    }
  }
  answers.Wait();
  // The gate itself does not add to the count: it only reads, and SQLite does not call the commit
  // hook for a read.
  EXPECT_EQ(counter.commits(), 2);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_OK(answers[i]);
    EXPECT_TRUE(visible[i]) << "answered before its commit: " << i;
  }
  // Grouping must not reorder answers, so the expected order is 0 to 299, as the requests were
  // made.
  std::vector<size_t> inOrder(n);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(answers.order(), inOrder);
}

TEST_F(StoreTest, ReadsKeepTheirPlaceBetweenWrites) {
  CommitCounter counter(*store);
  Answers<Status> writes(4);
  Answers<Result<int64_t>> reads(2);
  std::vector<std::string> order;  // written on the store's thread only
  auto write = [&](size_t i, int64_t seq) {
    detail::AppendEvent(*store, Ev("s", seq), [&, i, done = writes.Handler(i)](Status s) mutable {
      order.push_back("w" + std::to_string(i));
      done(std::move(s));
    });
  };
  auto read = [&](size_t i) {
    store->LastSeq("s", [&, i, done = reads.Handler(i)](Result<int64_t> r) mutable {
      order.push_back("r" + std::to_string(i));
      done(std::move(r));
    });
  };
  {
    // A read ends the group before it. Writes 0 and 1 commit, the first read finds seq 2, writes 2
    // and 3 commit, and the second read finds seq 4. Four writes therefore take two commits.
    Gate gate(*store);
    write(0, 1);
    write(1, 2);
    read(0);
    write(2, 3);
    write(3, 4);
    read(1);
  }
  writes.Wait();
  reads.Wait();
  EXPECT_EQ(order, (std::vector<std::string>{"w0", "w1", "r0", "w2", "w3", "r1"}));
  EXPECT_EQ(Value(reads[0]), 2) << "a read sees the writes before it and none after";
  EXPECT_EQ(Value(reads[1]), 4);
  EXPECT_EQ(counter.commits(), 2);
}

TEST_F(StoreTest, AFailingWriteInAGroupFailsAlone) {
  // RAISE(FAIL) after the insert keeps the row the failing statement wrote: only the write's
  // own savepoint takes it out again.
  RawDB(path).Exec(
      "CREATE TRIGGER refuse AFTER INSERT ON settings WHEN NEW.key='bad' "
      "BEGIN SELECT RAISE(FAIL, 'bad key'); END;");
  CommitCounter counter(*store);
  const char* keys[] = {"a", "bad", "c"};
  Answers<Status> answers(3);
  {
    Gate gate(*store);
    for (size_t i = 0; i < 3; ++i)
      store->SetSetting(keys[i], "v", answers.Handler(i));
  }
  answers.Wait();
  // One commit for three writes: the refused one is taken out and its neighbours still go in
  // together.
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_OK(answers[0]);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error().message(), "bad key");
  EXPECT_OK(answers[2]);
  // group_concat joins rows in the order it receives them, so the inner query sorts the keys to
  // make the result predictable.
  EXPECT_EQ(
      RawDB(path).One("SELECT group_concat(key) FROM (SELECT key FROM settings ORDER BY key)"),
      "a,c");
}

TEST_F(StoreTest, AFailingEventLeavesItsSessionUntouchedAloneAndInAGroup) {
  // An event that is not stored must not move its session on: its seq would be acknowledged.
  RawDB(path).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type='bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad event'); END;");
  for (bool grouped : {false, true}) {
    std::string id = grouped ? "grouped" : "alone";
    EXPECT_OK(Get(store->UpsertSession(Info(id), asio::use_future)));
    Answers<Status> record(1);
    Answers<Status> other(1);
    {
      // The gate ends with this block, before the wait below. In the ungrouped round it stays
      // empty and the event goes through with no other write queued beside it.
      std::optional<Gate> gate;
      if (grouped) gate.emplace(*store);
      detail::RecordEvent(*store, Ev(id, 5, "{}", "bad"), record.Handler(0));
      if (grouped) store->SetSetting(id, "v", other.Handler(0));
    }
    record.Wait();
    ASSERT_FALSE(record[0]) << id;
    EXPECT_EQ(record[0].error().message(), "bad event");
    EXPECT_EQ(Seqs(id, 0, 10), std::vector<int64_t>{}) << id;
    // The record looks as UpsertSession left it: seq 5 did not become lastSeq, and the event time
    // is still NULL.
    EXPECT_EQ(RawDB(path).Query("SELECT lastSeq, lastEventAt FROM sessions WHERE id=?", {id}),
              (std::vector<RawDB::Row>{{"0", std::nullopt}}))
        << id;
    // In the ungrouped round nothing was sent to this recorder, so waiting on it would run into
    // the deadline and abort.
    if (grouped) {
      other.Wait();
      EXPECT_OK(other[0]);
      EXPECT_EQ(Setting(id), "v");
    }
  }
}

TEST_F(StoreTest, AGroupWhoseTransactionIsLostFailsAsAWhole) {
  // RAISE(ROLLBACK) undoes the whole transaction, as a full disk or an I/O error may: the
  // group's earlier writes are gone, so none of its callers may hear success.
  RawDB(path).Exec(
      "CREATE TRIGGER undo BEFORE INSERT ON settings WHEN NEW.key='undo' "
      "BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;");
  const char* keys[] = {"a", "undo", "c"};
  Answers<Status> answers(3);
  {
    Gate gate(*store);
    for (size_t i = 0; i < 3; ++i)
      store->SetSetting(keys[i], "v", answers.Handler(i));
  }
  answers.Wait();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(answers[i]) << keys[i];
    // All three callers get the error that ended the transaction, including the one queued before
    // the failing write and the one after it.
    EXPECT_EQ(answers[i].error().message(), "undone") << keys[i];
  }
  EXPECT_EQ(RawDB(path).One("SELECT count(*) FROM settings"), "0");
  // The store must not be left believing that it is still inside the lost transaction, so a new
  // write has to go through.
  EXPECT_OK(Set("after", "v"));
  EXPECT_EQ(Setting("after"), "v");
}

TEST_F(StoreTest, AFailedCommitFailsEveryWriteOfTheGroup) {
  CommitCounter counter(*store);
  // Can be set before the gate is made, as the gate's read commits nothing and so cannot use up
  // the failure.
  counter.FailNext();
  Answers<Status> answers(3);
  {
    Gate gate(*store);
    // Three kinds of write to three tables, to show that a group is not limited to one kind of
    // request.
    store->SetSetting("a", "v", answers.Handler(0));
    store->UpsertContainer("s", "c", "g/p", answers.Handler(1));
    detail::AppendEvent(*store, Ev("s", 1), answers.Handler(2));
  }
  answers.Wait();
  ASSERT_FALSE(answers[0]);
  EXPECT_FALSE(answers[0].error().message().empty());
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_FALSE(answers[i]);
    EXPECT_EQ(answers[i].error().message(), answers[0].error().message());
  }
  RawDB raw(path);
  for (const char* table : {"settings", "containers", "events"}) {
    EXPECT_EQ(raw.One(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_OK(Set("a", "v")) << "the next commit goes through";
}

TEST_F(StoreTest, RecordEventsStopsAtTheFirstEventThatFails) {
  // What is recorded is the events up to the failing one, never one after it: a caller that
  // sends the rest again leaves no stored event above one that is missing.
  RawDB(path).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type='bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad event'); END;");
  EXPECT_OK(Get(store->UpsertSession(Info("s"), asio::use_future)));
  CommitCounter counter(*store);
  // Shared and constant, so the same list can be sent twice. The last entry repeats seq 1 with
  // another payload, to find out which copy survives the second sending.
  auto events = std::make_shared<const std::vector<Event>>(std::vector<Event>{
      Ev("s", 1), Ev("s", 2, "{}", "bad"), Ev("s", 3), Ev("s", 1, R"({"again":true})")});
  RecordResults r = Get(store->RecordEvents(events, 0, asio::use_future));
  // The failure does not cancel the commit: the event ahead of it is stored, and the caller is
  // told how many made it.
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(r.recorded, 1u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "bad event");
  EXPECT_EQ(Seqs("s", 0, 10), (std::vector<int64_t>{1}));
  EXPECT_EQ(RawDB(path).Query("SELECT lastSeq, lastEventAt FROM sessions WHERE id='s'", {}),
            (std::vector<RawDB::Row>{{"1", "1001"}}));

  // Sent again from there once the fault is gone: everything in, the first copy of seq 1 kept.
  RawDB(path).Exec("DROP TRIGGER refuse");
  // The second argument is the index to start from, and recorded counts from there: starting at 1
  // leaves three of the four events. The repeated seq 1 counts as recorded even though its payload
  // is dropped.
  r = Get(store->RecordEvents(events, r.recorded, asio::use_future));
  EXPECT_EQ(r.recorded, 3u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Seqs("s", 0, 10), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Value(Get(detail::EventsAfter(*store, "s", 0, 1, asio::use_future)))[0].Payload,
            R"({"type":"x"})");
}

TEST_F(StoreTest, RecordEventsOfGoodEventsTouchesEachSessionAsItsEventsWould) {
  // The grouped path, one savepoint and one touch per session: the highest seq, and the time of
  // the session's last event (not the latest time), as touching event by event would leave it.
  EXPECT_OK(Get(store->UpsertSession(Info("s"), asio::use_future)));
  EXPECT_OK(Get(store->UpsertSession(Info("t"), asio::use_future)));
  CommitCounter counter(*store);
  auto at = [](Event e, int64_t ts) {
    e.TS = ts;
    return e;
  };
  // For s the seqs arrive as 2, 3, 1 at times 500, 800, 600. That leaves lastSeq 3, the highest,
  // and time 600, from the event that came last, although 800 is later.
  RecordResults r = Get(store->RecordEvents(
      {at(Ev("s", 2), 500), at(Ev("t", 7), 900), at(Ev("s", 3), 800), at(Ev("s", 1), 600)},
      asio::use_future));
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(r.recorded, 4u);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.madeSessions);
  EXPECT_EQ(Seqs("s", 0, 10), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(RawDB(path).Query("SELECT id, lastSeq, lastEventAt FROM sessions ORDER BY id", {}),
            (std::vector<RawDB::Row>{{"s", "3", "600"}, {"t", "7", "900"}}));
}

TEST_F(StoreTest, RecordEventsMakesTheRecordOfASessionThatHasNone) {
  // Events of a session nobody described get a record, so that they are listed, expire and are
  // forgotten with it; a later description fills it in.
  for (bool grouped : {true, false}) {
    std::string id = grouped ? "many" : "one";
    std::vector<Event> events = {Ev(id, 4)};
    // A second event sends this round down the grouped path, while the other round records a
    // single event. Both have to create the missing record.
    if (grouped) events.push_back(Ev(id, 5));
    RecordResults r = Get(store->RecordEvents(events, asio::use_future));
    EXPECT_EQ(r.recorded, events.size()) << id;
    EXPECT_TRUE(r.madeSessions) << id;
    auto rows = RawDB(path).Query(
        "SELECT info, lastSeq, lastEventAt, online FROM sessions "
        "WHERE id=?",
        {id});
    ASSERT_EQ(rows.size(), 1u) << id;
    // The made record holds the id and otherwise empty or zero fields. Its seq and time come from
    // the last event: 5 and 1005 with two events, 4 and 1004 with one.
    EXPECT_EQ(rows[0], (RawDB::Row{fmt::format(R"({{"id":"{}","name":null,"cwd":"","model":"",)"
                                               R"("provider":"","agent":false,"repo":null,)"
                                               R"("startedAt":0}})",
                                               id),
                                   grouped ? "5" : "4", grouped ? "1005" : "1004", "0"}))
        << id;
    // The record exists by now, so a further event must not be reported as having made one.
    r = Get(store->RecordEvents({Ev(id, 6)}, asio::use_future));
    EXPECT_FALSE(r.madeSessions) << id;
  }
  EXPECT_OK(Get(store->UpsertSession(Info("one"), asio::use_future)));
  auto rows = Value(Get(store->Sessions(asio::use_future)));
  ASSERT_EQ(rows.size(), 2u);
  // In id order "many" comes before "one", so index 1 is the session just described. The upsert
  // filled in its info and left the last seq at 6.
  EXPECT_EQ(rows[1].Info, Info("one"));
  EXPECT_EQ(rows[1].LastSeq, 6);
  EXPECT_TRUE(Value(Get(store->DeleteSession("many", asio::use_future))));
  EXPECT_EQ(Seqs("many", 0, 10), std::vector<int64_t>{});
}

TEST_F(StoreTest, RecordEventsOfOneEventCommitsOnce) {
  EXPECT_OK(Get(store->UpsertSession(Info("s"), asio::use_future)));
  CommitCounter counter(*store);
  RecordResults r = Get(store->RecordEvents({Ev("s", 1)}, asio::use_future));
  // Storing the event and touching its session are two statements. The hook counts autocommits
  // too, so a count of 1 shows that they share one transaction.
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(r.recorded, 1u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Seqs("s", 0, 10), std::vector<int64_t>{1});
}

TEST_F(StoreTest, RecordEventsThatCannotCommitFailsForEveryEvent) {
  for (bool closed : {false, true}) {
    // Lives for one round, so the first round's hook is gone before the second round closes the
    // store. The closed case comes second because the store cannot be used again after it.
    std::optional<CommitCounter> counter;
    if (closed) {
      EXPECT_OK(store->Close());
    } else {
      counter.emplace(*store);
      counter->FailNext();
    }
    RecordResults r = Get(store->RecordEvents({Ev("s", 1), Ev("s", 2)}, asio::use_future));
    ASSERT_TRUE(r.error) << closed;
    // Only the refusal has a text of the store's own to compare. For the failed commit it is
    // enough that an error is there.
    if (closed) {
      EXPECT_EQ(r.error->message(), "sql: database is closed");
    }
    EXPECT_EQ(r.recorded, 0u) << closed;
    // Close leaves the database file in place, so a raw connection can still count the rows in
    // both rounds.
    EXPECT_EQ(RawDB(path).One("SELECT count(*) FROM events"), "0") << closed;
  }
  store.reset();
}

TEST_F(StoreTest, ALockHeldElsewhereIsWaitedForThenReportedToEveryWrite) {
  RawDB other(path);
  // IMMEDIATE takes the write lock straight away instead of at the first write. Readers are not
  // shut out in WAL mode, so the gate's read below still gets through and parks the thread.
  other.Exec("BEGIN IMMEDIATE");
  Answers<Status> answers(2);
  auto start = std::chrono::steady_clock::now();
  {
    Gate gate(*store);
    store->SetSetting("a", "v", answers.Handler(0));
    store->SetSetting("b", "v", answers.Handler(1));
  }
  answers.Wait();
  // A lower bound only: the store waited for the lock rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(answers[i]);
    EXPECT_EQ(answers[i].error().message(), "database is locked");
  }
  // Gives up the write lock. The write that follows shows that the earlier timeouts left the store
  // in working order.
  other.Exec("ROLLBACK");
  EXPECT_OK(Set("a", "v"));
}

}  // namespace
}  // namespace velk
