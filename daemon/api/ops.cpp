// The operator's endpoints: health, metrics (Prometheus text), and the leftover containers.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api.h"
#include "api/ops.h"
#include "api/reply.h"
#include "common/blocking.h"
#include "common/metrics.h"
#include "docker/docker.h"
#include "hub/hub.h"
#include "store/store.h"

namespace velk {

namespace asio = boost::asio;

namespace {

// What a health check waits for at most, per part. A store that takes longer is as good as
// down for the daemon's users (every agent event waits for it).
constexpr std::chrono::milliseconds healthStoreTimeout{2000};
// Handed to EnginePing itself, which runs on a blocking-pool thread, whereas the store's limit is
// enforced by within. handleHealth runs the two checks one after the other, so their limits add
// up.
constexpr std::chrono::milliseconds healthEngineTimeout{2000};

// What op gives, or nullopt once limit has passed: a store stuck behind a lock must not hold
// the operator's requests. op runs on, and answers to, this coroutine's strand, so its answer
// cannot slip in before the wait begins; a late answer is dropped.
template <class T>
http::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, http::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  // Shared by the waiting coroutine and op's completion handler. Whichever finishes last frees it,
  // so an answer that arrives after the timeout still has a live object to write to.
  struct Wait {
    explicit Wait(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::optional<T> result;
  };
  auto wait = std::make_shared<Wait>(ex);
  wait->timer.expires_after(limit);
  // The handler holds its own reference to wait, because op may outlive this coroutine's frame. If
  // op throws, result stays empty, and the caller gets the same nullopt as for a timeout.
  asio::co_spawn(ex, std::move(op), [wait](std::exception_ptr e, T r) {
    if (!e) wait->result = std::move(r);
    // Ends the wait early: an answer after 5 ms returns after about 5 ms, not after the full
    // limit.
    wait->timer.cancel();
  });
  // A cancelled wait completes with an error code. as_tuple hands that code back as a value
  // instead of throwing it, and it is ignored: whether result is set tells an answer from a
  // timeout.
  if (!wait->result) co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(wait->result);
}

// The store's answer to a trivial query, or a failure once limit has passed.
http::awaitable<Status> pingStore(std::shared_ptr<Store> store, std::chrono::milliseconds limit) {
  // With use_awaitable as its completion token, Ping yields an awaitable that within can spawn and
  // race against the timer.
  auto answer = co_await within(limit, store->Ping(asio::use_awaitable));
  if (!answer) co_return Failf("no answer within {} ms", limit.count());
  co_return *answer;
}

// Adds one member to an object the caller has already opened, such as
// "engine":{"ok":false,"error":"..."}. The error member is present only on failure.
void writePart(json::Writer& w, std::string_view key, const Status& st) {
  w.Key(key).BeginObject().Member("ok", st.has_value());
  if (!st) w.Member("error", st.error().message());
  w.EndObject();
}

// Resident memory (from /proc/self/statm) and open descriptors (entries of /proc/self/fd):
// file reads, so they run on the blocking pool.
detail::ProcessFigures readProcessFigures() {
  // Both figures start at zero, and a file or directory that cannot be read leaves its figure
  // there; nothing is reported as an error.
  detail::ProcessFigures p;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    // The first two fields of statm are total and resident size, counted in pages. The total is
    // read only to reach the second field. With 4096-byte pages, 2500 resident pages give
    // 10,240,000 bytes.
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
      p.residentBytes = static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
    }
    std::fclose(f);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".."; the other entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // With descriptors 0, 1 and 2 open and 3 taken by opendir, n is 4 and the figure is 3.
    p.openFds = n - 1;  // not the one this listing holds
  }
  return p;
}

}  // namespace

// Found by writeJSON through the type's namespace, so outside the unnamed one.
void Write(json::Writer& w, const Leftovers& l) {
  // Both arrays are written even when empty, so a client can rely on the two keys:
  // {"containers":[],"records":[]}.
  w.BeginObject().Key("containers").BeginArray();
  for (const auto& c : l.containers) {
    w.BeginObject()
        .Member("id", c.ID)
        .Member("name", c.Name)
        .Member("state", c.State)
        .Member("sessionId", c.SessionID)
        .EndObject();
  }
  w.EndArray().Key("records").BeginArray();
  for (const auto& r : l.records) {
    w.BeginObject()
        .Member("sessionId", r.SessionID)
        .Member("containerId", r.ContainerID)
        .Member("repo", r.Repo)
        .EndObject();
  }
  w.EndArray().EndObject();
}

// The store alone decides the top-level "ok" and the status code. With the store up and the Engine
// down, the answer is 200 with "ok":true at the top and "ok":false inside "engine".
http::awaitable<void> Api::handleHealth(http::ResponseWriter& w, http::Request&) {
  // Captures the shared pointer by value, so the pool thread keeps the spawner alive without
  // touching this Api.
  auto engineCheck = [sp = spawn] { return sp->EnginePing(healthEngineTimeout); };
  Status storeState = co_await pingStore(store, healthStoreTimeout);
  Status engineState = co_await RunBlocking(std::move(engineCheck));
  // The Engine is only needed for spawns: its state is reported, never a failed check.
  json::Writer jw;
  jw.BeginObject().Member("ok", storeState.has_value());
  if (!storeState) jw.Member("error", "store: " + storeState.error().message());
  writePart(jw, "store", storeState);
  writePart(jw, "engine", engineState);
  jw.EndObject();
  writeJSONText(w, storeState ? 200 : 503, jw.Take());
}

// Gathers the snapshot piece by piece, so its figures belong to slightly different moments. The
// ping and the session list each have their own limit, so a stuck store can delay the page by
// both, about 4 s.
http::awaitable<void> Api::handleMetrics(http::ResponseWriter& w, http::Request&) {
  detail::MetricsSnapshot snap;
  snap.storeOK = (co_await pingStore(store, healthStoreTimeout)).has_value();
  auto sessions = co_await within(healthStoreTimeout, hub->SessionsView());
  // Two layers to test: the outer optional is empty when the time ran out, the inner result when
  // the read itself failed. Only when both hold a value does **sessions reach the list.
  if (sessions && *sessions) {
    for (const auto& s : **sessions) {
      ++snap.sessionsKnown;
      if (s.Online) ++snap.sessionsOnline;
    }
  } else {
    snap.sessionsRead = false;  // left out rather than shown as none
  }
  snap.browserQueuedBytes = static_cast<int64_t>(hub->QueuedBrowserBytes());
  snap.agentReadBytes = static_cast<int64_t>(hub->AgentReadBytes());
  // A state's first job creates its map entry at 0 before the increment, so states without jobs
  // have no entry here; RenderMetrics fills those in.
  for (const auto& j : spawn->JobsSnapshot())
    ++snap.jobsByState[j.State];
  auto figures = [] { return readProcessFigures(); };
  snap.process = co_await RunBlocking(std::move(figures));
  w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteOwned(detail::RenderMetrics(metrics(), snap));
}

http::awaitable<void> Api::handleContainers(http::ResponseWriter& w, http::Request& r) {
  auto find = [sp = spawn, ctx = r.Context()] { return sp->FindLeftovers(ctx); };
  auto found = co_await RunBlocking(std::move(find));
  writeResult(w, 200, found);
}

http::awaitable<void> Api::handleDeleteLeftover(http::ResponseWriter& w, http::Request& r) {
  // Kept as a local string and copied into the closure, since the 404 text below needs it again
  // after the removal has run.
  std::string id = r.PathValue("id");
  auto remove = [sp = spawn, ctx = r.Context(), id] { return sp->RemoveLeftover(ctx, id); };
  auto st = co_await RunBlocking(std::move(remove));
  writeResult(w, st,
              {{errNotLeftover(), 404, "no leftover agent container " + id},
               {errContainerHasRecord(), 409, ""}});
}

namespace detail {

namespace {

// A label value with backslash, double quote and line break escaped.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // An unescaped quote would end the label value early, and a lone backslash would be read as
    // the start of an escape. The value a"b comes out as a\"b.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      // Written as the two characters backslash and n, because a real line break would end the
      // sample line.
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the page by appending. Call head once per metric name, before its samples, and keep the
// samples of one name together, as the text format expects.
struct Text {
  std::string out;

  void head(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void sample(std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
      // In the format string, doubled braces stand for literal ones, so name x, labels a="b" and
      // value 3 give x{a="b"} 3.
      fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  template <class V>
  void single(std::string_view name, std::string_view type, std::string_view help, V value) {
    head(name, type, help);
    sample(name, "", value);
  }
  // One histogram's samples; labels (without braces) go before "le".
  void histogram(std::string_view name, std::string_view labels, const Histogram& h) {
    std::string bucket = fmt::format("{}_bucket", name);
    // The comma belongs to the prefix, so labels step="s" give step="s",le="0.5" while empty
    // labels give just le="0.5".
    std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    // BucketCount gives each bucket's own count, but the format wants running totals: counts of 2,
    // 3 and 1 are written as 2, 5 and 6.
    uint64_t cumulative = 0;
    auto bounds = h.Bounds();
    for (size_t i = 0; i < bounds.size(); ++i) {
      cumulative += h.BucketCount(i);
      sample(bucket, fmt::format("{}le=\"{}\"", prefix, bounds[i]), cumulative);
    }
    // The index one past the last bound is the bucket for observations above every bound. Adding
    // it makes the +Inf sample the total.
    cumulative += h.BucketCount(bounds.size());
    sample(bucket, prefix + "le=\"+Inf\"", cumulative);
    sample(fmt::format("{}_sum", name), labels, h.Sum());
    // The count as the buckets add up, so the two agree even while observations land.
    sample(fmt::format("{}_count", name), labels, cumulative);
  }
};

// The states the page shows, in this order. A job in a state missing from this list is counted in
// jobsByState but never rendered, so a new state must be added here too.
constexpr std::string_view jobStates[] = {"cloning", "building", "creating", "running", "error"};
// Indexed in step with byClass, so it needs an entry, in the same order, for each of the
// httpStatusClasses counters.
constexpr std::string_view statusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// Reads the live counters from m one at a time while the rest of the daemon may be updating them,
// and takes the gathered figures from s. It does no waiting of its own, so s must be filled in
// beforehand.
std::string RenderMetrics(const Metrics& m, const MetricsSnapshot& s) {
  Text t;
  t.single("velk_agents_connected", "gauge", "Agent WebSocket connections open now.",
           m.agentsConnected.Value());
  t.single("velk_browsers_connected", "gauge", "Browser WebSocket connections open now.",
           m.browsersConnected.Value());
  t.head("velk_sessions_known", "gauge", "Sessions in the store.");
  // When the list could not be read, the HELP and TYPE lines still appear but no value follows, so
  // a store failure does not look like a drop to zero sessions.
  if (s.sessionsRead) t.sample("velk_sessions_known", "", s.sessionsKnown);
  t.head("velk_sessions_online", "gauge", "Sessions with an agent connected now.");
  if (s.sessionsRead) t.sample("velk_sessions_online", "", s.sessionsOnline);
  t.single("velk_session_list_failures_total", "counter",
           "Reads of the session list that the store failed.", m.sessionListFailures.Value());
  t.single("velk_store_up", "gauge",
           "1 while the store passes the health check (answers, writes, its file in place).",
           s.storeOK ? 1 : 0);
  t.single("velk_store_write_failures_total", "counter",
           "Store requests of agents (events, descriptions, the welcome's lastSeq) that failed.",
           m.storeWriteFailures.Value());
  t.single("velk_store_write_retries_total", "counter", "Those requests tried again after a pause.",
           m.storeWriteRetries.Value());
  t.single("velk_events_stored_total", "counter",
           "Agent events the store accepted (a repeated sequence number included).",
           m.eventsStored.Value());
  t.single("velk_events_relayed_total", "counter",
           "Agent events offered to the browsers, message_update left out.",
           m.eventsRelayed.Value());
  t.single("velk_message_updates_relayed_total", "counter",
           "message_update messages offered to the browsers (never stored).",
           m.messageUpdatesRelayed.Value());
  t.single("velk_browsers_dropped_total", "counter",
           "Browsers closed as too slow (code 1013): their queue would pass 4096 messages or "
           "16 MiB.",
           m.browsersDropped.Value());
  t.single("velk_browser_queued_bytes", "gauge", "Bytes of events waiting in browsers' queues.",
           s.browserQueuedBytes);
  t.single("velk_agent_read_bytes", "gauge",
           "Bytes of the agents' read-ahead budget in use: messages read or being read, not yet "
           "handled.",
           s.agentReadBytes);
  t.single("velk_store_requests_queued", "gauge", "Requests waiting for the store's thread.",
           m.storeQueued.Value());
  t.head("velk_store_transaction_seconds", "histogram",
         "Time of one store write transaction, a single write or a group, BEGIN to COMMIT.");
  t.histogram("velk_store_transaction_seconds", "", m.storeTransactionSeconds);
  t.head("velk_store_group_size", "histogram", "Write requests committed in one transaction.");
  t.histogram("velk_store_group_size", "", m.storeGroupSize);

  t.head("velk_http_requests_total", "counter",
         "HTTP requests answered, by route pattern and status class.");
  for (const auto& rc : m.Routes()) {
    for (size_t i = 0; i < httpStatusClasses; ++i) {
      uint64_t n = rc.byClass[i].Value();
      // A series appears only once its route has given an answer of that class: a route that has
      // only ever answered 200 has a single line, code="2xx".
      if (n == 0) continue;
      t.sample("velk_http_requests_total",
               fmt::format("route=\"{}\",code=\"{}\"", labelValue(rc.route), statusClasses[i]), n);
    }
  }
  t.head("velk_spawn_jobs", "gauge", "Spawn jobs since the daemon started, by state.");
  // Walks the fixed list rather than the map, so a state without jobs is shown as 0 instead of
  // vanishing from the page.
  for (auto state : jobStates) {
    auto it = s.jobsByState.find(std::string(state));
    t.sample("velk_spawn_jobs", fmt::format("state=\"{}\"", state),
             it == s.jobsByState.end() ? 0 : it->second);
  }
  t.head("velk_spawn_step_seconds", "histogram",
         "Duration of the spawn steps that succeeded: clone (or pull), build (image check and "
         "build), create (volumes, seed and container).");
  // All steps share the one head above and differ only in their step label. The cast relies on the
  // SpawnStep values running from 0 to spawnSteps - 1, the same order as spawnStepSeconds.
  for (size_t i = 0; i < spawnSteps; ++i) {
    t.histogram("velk_spawn_step_seconds",
                fmt::format("step=\"{}\"", SpawnStepName(static_cast<SpawnStep>(i))),
                m.spawnStepSeconds[i]);
  }
  t.single("velk_engine_errors_total", "counter",
           "Docker Engine requests that failed (a 404 answer not counted).",
           m.engineErrors.Value());
  t.single("velk_gitlab_errors_total", "counter",
           "GitLab requests that failed or were answered with an error status.",
           m.gitlabErrors.Value());
  t.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           s.process.residentBytes);
  t.single("process_open_fds", "gauge", "Open file descriptors.", s.process.openFds);
  // out is a member of t, not a local variable itself, so without std::move the whole page would
  // be copied.
  return std::move(t.out);
}

}  // namespace detail

}  // namespace velk
