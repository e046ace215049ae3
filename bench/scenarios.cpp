/*
 * Drives a running velkd through real connections and turns what arrives into table rows. Agents
 * and browsers are dialled on strands of the pool, probes or pings confirm the subscriptions,
 * SendEvents writes numbered events, and RunBrowser checks and counts them. The main thread starts
 * the coroutines and then blocks, following progress through atomics and a shared Signal. Figures
 * must be taken before a crowd is closed, because RunBrowser cannot tell that close from one by
 * the daemon.
 */
#include "bench/scenarios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/ceiling.h"
#include "bench/payload.h"

namespace velk::bench {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Some sizes multiply. Fan-out sends 1,000 x 10 = 10,000 events to 1,000 browsers, so 10 million
// deliveries; one-session reaches the same number with 1,000 events to 10,000 browsers. With a
// uint32_t kept per delivery, that is about 40 MB of latencies in the client.
Sizes Sizes::Full() {
  return Sizes{
      .ceilingEvents = 50'000,
      .ingest1Events = 100'000,
      .ingest64Agents = 64,
      .ingest64Events = 10'000,
      .fanoutBrowsers = 1'000,
      .fanoutRate = 1'000,
      .fanoutSeconds = 10,
      .idleConns = 10'000,
      .idleSeconds = 10,
      .historyPage = 10'000,
      .streamBrowsers = 100,
      .streamEvents = 100'000,
      .fleetAgents = 1'000,
      .fleetBrowsers = 100,
      .manySessions = 1'000,
      .manyBrowsers = 10,
      .manyRate = 10,
      .manySeconds = 10,
      .longListSessions = 10'000,
      .longListBrowsers = 100,
      .oneSessionBrowsers = 10'000,
      .oneSessionRate = 100,
      .oneSessionSeconds = 10,
  };
}

// The sizes depend on each other as in Full: historyPage must not exceed ingest1Events, or the
// page that History asks for would not fit in the session.
Sizes Sizes::Smoke() {
  return Sizes{
      .ceilingEvents = 500,
      .ingest1Events = 2'000,
      .ingest64Agents = 4,
      .ingest64Events = 200,
      .fanoutBrowsers = 10,
      .fanoutRate = 200,
      .fanoutSeconds = 1,
      .idleConns = 50,
      .idleSeconds = 1,
      .historyPage = 500,
      .streamBrowsers = 5,
      .streamEvents = 1'000,
      .fleetAgents = 20,
      .fleetBrowsers = 5,
      .manySessions = 10,
      .manyBrowsers = 2,
      .manyRate = 10,
      .manySeconds = 1,
      .longListSessions = 50,
      .longListBrowsers = 5,
      .oneSessionBrowsers = 20,
      .oneSessionRate = 50,
      .oneSessionSeconds = 1,
  };
}

namespace {

// Connections a scenario opens at once; more would overflow the daemon's accept backlog.
constexpr int dialConcurrency = 256;
// The longest a scenario waits for any one step (connecting, a probe, the last event).
constexpr auto stepTimeout = 120s;
// How often a probe is re-sent until every browser has seen one.
constexpr auto probeInterval = 20ms;

// Wakes the main thread when a client's state changes; it re-checks its condition each time.
class Signal {
 public:
  // The state that waiters test is changed outside the mutex. Taking the lock for a moment means
  // that a waiter has either not tested yet or is already asleep, so the notification cannot fall
  // between its test and its sleep and be lost.
  void Notify() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  // Returns the last result of pred, so false means that time ran out. pred runs with mu_ held and
  // must not call Notify.
  template <class Pred>
  bool WaitFor(Clock::duration timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// For durations measured within this process. The send time inside events comes from NowMicros,
// which uses the system clock, so the two must not be mixed.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Session identifiers as long as the UUIDs of spawned sessions, so that copying one costs here
// what it costs in service.
std::string SessionID(std::string_view name) {
  // The '-' before the zeros keeps numbered names apart: without it "bench-fleet-1" and
  // "bench-fleet-10" would both be padded to the same 36 characters. A name that is already longer
  // is not cut.
  std::string id(name);
  id.push_back('-');
  id.resize(std::max<size_t>(id.size(), 36), '0');
  return id;
}

std::string Thousands(double v) {
  std::string digits = fmt::format("{:.0f}", v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the number of digits left is a multiple of three: 1234567 gets one before
    // the 2 and one before the 5. The test for '-' stops -123456 from becoming -,123456.
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Runs the coroutine made by make on a strand of its own (or on ex) and waits for it.
template <class Make>
auto RunOn(asio::any_io_executor ex, Make make) {
  // Blocks the calling thread, so it must not be called from the strand it waits for. make stays
  // alive until get() returns, which matters because a coroutine lambda reads its captures from
  // the lambda object and not from its own frame.
  return asio::co_spawn(ex, make(), asio::use_future).get();
}

// ---- clients ----

struct Agent {
  std::shared_ptr<WsClient> ws;
  std::string session;
};

// Returns once the daemon has answered the hello with a welcome, skipping other messages on the
// way. After this the scenarios only write to the agent's connection.
awaitable<Result<Agent>> DialAgent(Endpoint ep, std::string session) {
  auto ws = co_await DialWS(ep, "/agent/ws?token=" + ep.token);
  if (!ws) co_return Fail(ws.error());
  std::string hello = MakeHello(session);
  if (auto st = co_await (*ws)->Write(hello); !st) co_return Fail(st.error());
  std::string msg;
  for (;;) {
    if (auto st = co_await (*ws)->Read(msg); !st) co_return Fail(st.error());
    if (msg.find(R"("type":"welcome")") != std::string::npos) break;
  }
  co_return Agent{*ws, session};
}

// One browser: subscribes (unless session is empty), then counts what it receives.
struct Browser {
  std::shared_ptr<WsClient> ws;
  bool recordLatency = false;
  // With 0 no event ends the run, because seq 0 marks a probe and is handled before the comparison
  // with target.
  int64_t target = 0;  // the seq whose arrival ends the run
  // A session list counts as complete once it has this many sessions online, or holds this
  // session (when not empty); listAtNs is when the first complete one arrived.
  int64_t wantOnline = 0;
  std::string wantInList;

  // Strand only.
  std::string buf;
  std::vector<Relayed> scratch;
  // Set to one past the event just received, even after a gap, so one gap counts once in disorder
  // and not again for each later event.
  int64_t nextSeq = 1;
  std::vector<uint32_t> latencyUs;  // read by the main thread once the run is over

  std::atomic<bool> connected{false};
  std::atomic<bool> failed{false};  // could not connect
  std::atomic<bool> ended{false};   // the daemon closed the connection
  std::atomic<bool> probed{false};
  std::atomic<bool> subscribed{false};  // the daemon has read the subscribe (its ping answered)
  std::atomic<int64_t> sessionLists{0};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> disorder{0};  // events out of order or repeated
  // 0 means not yet; listAtNs follows the same convention. Stored after the counters and latencies
  // of that event, so a thread that sees it set can read those too.
  std::atomic<int64_t> doneAtNs{0};  // steady time at which target arrived
  std::atomic<int64_t> listAtNs{0};
  std::atomic<int64_t> listBytes{0};      // of every session list received
  std::atomic<int64_t> lastListBytes{0};  // of the latest
};

// Counts matches that do not overlap. what must not be empty, or the position would never advance.
int64_t Occurrences(std::string_view text, std::string_view what) {
  int64_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
    ++n;
  return n;
}

// Whether a session list is the one the browser waits for.
bool Complete(const Browser& b, std::string_view list) {
  // The count relies on the daemon writing its JSON without spaces. A browser with neither wish
  // set never has a complete list.
  if (b.wantOnline > 0 && Occurrences(list, R"("online":true)") >= b.wantOnline) return true;
  return !b.wantInList.empty() && list.find(b.wantInList) != std::string_view::npos;
}

// The life of one browser: dial, subscribe, ping, then read until the connection ends. It runs
// detached, so it takes its arguments by value, shares ownership of the browser and the signal,
// and reports only through the browser's flags.
awaitable<void> RunBrowser(Endpoint ep, std::string session, std::shared_ptr<Browser> b,
                           std::shared_ptr<Signal> signal) {
  Signal& sig = *signal;
  auto ws = co_await DialWS(ep, "/ws?token=" + ep.token);
  if (!ws) {
    b->failed = true;
    sig.Notify();
    co_return;
  }
  // Stored before connected is set: the main thread uses this plain pointer only after it has seen
  // the flag.
  b->ws = *ws;
  if (!session.empty()) {
    std::string sub = fmt::format(R"({{"type":"subscribe","sessionId":"{}"}})", session);
    // Weak: the socket keeps this callback, and a browser that owned its socket through it would
    // never be freed.
    b->ws->OnPong([weak = std::weak_ptr<Browser>(b), signal] {
      // A pong is noticed only while a Read is in progress, so this fires from the loop below.
      // exchange lets the first pong alone wake the main thread.
      if (auto b = weak.lock(); b && !b->subscribed.exchange(true)) signal->Notify();
    });
    if (auto st = co_await b->ws->Write(sub); !st) {
      b->failed = true;
      sig.Notify();
      co_return;
    }
    if (auto st = co_await b->ws->Ping(); !st) {
      b->failed = true;
      sig.Notify();
      co_return;
    }
  }
  // Says that the subscribe and the ping have been written, not that the daemon has read them.
  // Callers that need that wait for subscribed or send probes.
  b->connected = true;
  sig.Notify();
  for (;;) {
    // Also fails when the benchmark closes the connection itself, which then sets ended too.
    if (auto st = co_await b->ws->Read(b->buf); !st) break;
    b->scratch.clear();
    if (!ScanEvents(b->buf, b->scratch)) {
      if (!b->buf.starts_with(R"({"sessions":)")) continue;
      auto bytes = static_cast<int64_t>(b->buf.size());
      b->listBytes += bytes;
      b->lastListBytes = bytes;
      // Only the first list and the first complete one wake the main thread. Each wake-up can make
      // it look at every browser again, which would be costly if thousands of them did so for each
      // list.
      bool notify = b->sessionLists++ == 0;
      // The time is tested first, so a list is no longer searched once a complete one has been
      // seen.
      if (b->listAtNs == 0 && Complete(*b, b->buf)) {
        b->listAtNs = SteadyNanos();
        notify = true;
      }
      if (notify) sig.Notify();
      continue;
    }
    // One reading serves all events of the message, since they arrived together.
    int64_t now = NowMicros();
    bool notify = false;
    for (const auto& r : b->scratch) {
      // Probes are left out of received, disorder and the latencies, so the number sent while a
      // crowd settles does not affect the figures.
      if (r.seq == 0) {  // a probe
        if (!b->probed.exchange(true)) notify = true;
        continue;
      }
      // For 1, 2, 2, 4 the second 2 and the 4 both count. received is then 4, as if nothing were
      // missing, so the disorder count is what reveals the loss.
      if (r.seq != b->nextSeq) b->disorder++;
      b->nextSeq = r.seq + 1;
      b->received++;
      // The system clock may be set back during a run. Without the lower bound of 0 a negative
      // difference would wrap to a huge unsigned latency.
      if (b->recordLatency)
        b->latencyUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - r.sentUs)));
      if (r.seq == b->target) {
        b->doneAtNs = SteadyNanos();
        notify = true;
      }
    }
    if (notify) sig.Notify();
  }
  b->ended = true;
  sig.Notify();
}

struct Crowd {
  std::vector<std::shared_ptr<Browser>> browsers;
  // Shared with the browsers' coroutines, which may outlive the crowd.
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  Signal& sig = *signal;

  int64_t Count(std::function<bool(const Browser&)> pred) const {
    return std::count_if(browsers.begin(), browsers.end(), [&](const auto& b) { return pred(*b); });
  }
  // Browsers that never connected have no socket and are skipped. The close makes their coroutines
  // set ended, so Losses and counts of closed browsers have to be taken before this.
  void CloseAll() {
    for (auto& b : browsers)
      if (b->ws) b->ws->Close();
  }
};

// Opens n browsers, browser i watching sessionOf(i), at most dialConcurrency being set up at a
// time; prepare(i, browser) sets up what the browser waits for before it dials.
Status OpenCrowd(Pool& pool, const Endpoint& ep, Crowd& crowd, int n,
                 const std::function<std::string(int)>& sessionOf, int64_t target,
                 bool recordLatency, int64_t expectEvents,
                 const std::function<void(int, Browser&)>& prepare = {}) {
  // All browsers are created and configured before the first coroutine starts, because target,
  // recordLatency and the wishes are plain fields that the coroutines read without a lock.
  for (int i = 0; i < n; ++i) {
    auto b = std::make_shared<Browser>();
    if (prepare) prepare(i, *b);
    b->target = target;
    b->recordLatency = recordLatency;
    // Room for the whole run up front, so that recording a latency does not have to reallocate in
    // the middle of the measurement.
    if (recordLatency) b->latencyUs.reserve(static_cast<size_t>(expectEvents));
    crowd.browsers.push_back(b);
  }
  // Builds the condition that the first upTo browsers have either connected or failed. Counting
  // failures as settled lets the wait end early; they are reported after the last batch.
  auto settled = [&](int upTo) {
    return [&crowd, upTo] {
      for (int i = 0; i < upTo; ++i) {
        const auto& b = *crowd.browsers[static_cast<size_t>(i)];
        if (!b.connected && !b.failed) return false;
      }
      return true;
    };
  };
  // The next batch starts when the previous one has settled: 1,000 browsers are dialled as 256,
  // 256, 256 and 232.
  for (int start = 0; start < n; start += dialConcurrency) {
    int end = std::min(n, start + dialConcurrency);
    for (int i = start; i < end; ++i) {
      asio::co_spawn(
          pool.Strand(),
          RunBrowser(ep, sessionOf(i), crowd.browsers[static_cast<size_t>(i)], crowd.signal),
          asio::detached);
    }
    if (!crowd.sig.WaitFor(stepTimeout, settled(end))) return Failf("browsers did not connect");
  }
  if (auto bad = crowd.Count([](const Browser& b) { return b.failed.load(); }); bad > 0) {
    return Failf("{} of {} browsers could not connect", bad, n);
  }
  return {};
}

// Opens n browsers watching the one session.
Status OpenCrowd(Pool& pool, const Endpoint& ep, Crowd& crowd, int n, const std::string& session,
                 int64_t target, bool recordLatency, int64_t expectEvents) {
  return OpenCrowd(
      pool, ep, crowd, n, [&session](int) { return session; }, target, recordLatency, expectEvents);
}

// Sends probes (message_update, seq 0) until every browser of the crowd has seen one: from then
// on each browser's subscription is in place.
Status Probe(Agent& agent, Crowd& crowd) {
  // A closed browser counts as finished here, since it will never see a probe. The check after the
  // sending then turns it into an error.
  auto all = [&crowd] {
    return crowd.Count([](const Browser& b) { return b.probed || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  };
  auto send = [&]() -> awaitable<Status> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The same text is sent each time. Its send time grows old, which does no harm because probes
    // are not timed.
    std::string probe = MakeEvent(agent.session, 0, "message_update", NowMicros());
    auto deadline = Clock::now() + stepTimeout;
    while (!all()) {
      if (Clock::now() > deadline) co_return Failf("browsers did not see the probe");
      if (auto st = co_await agent.ws->Write(probe); !st) co_return st;
      t.expires_after(probeInterval);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Status{};
  };
  // Runs on the agent's own executor, where its writes must happen. send refers to locals of this
  // function, which stay valid because RunOn blocks.
  if (auto st = RunOn(agent.ws->executor(), send); !st) return st;
  if (auto gone = crowd.Count([](const Browser& b) { return b.ended.load(); }); gone > 0) {
    return Failf("{} browsers were closed before the run", gone);
  }
  return {};
}

// Sends seq 1..n; with a rate, event i leaves at start + i/rate. Returns when the last is written.
// Unpaced, the frames of this many events go to the socket in one write: one message per write
// would make the client, not the daemon, the bottleneck.
constexpr int64_t framesPerWrite = 64;

// Keeps a reference to agent across its suspensions, so the caller must neither move nor destroy
// the agent before the result is in.
awaitable<Status> SendEvents(Agent& agent, int64_t n, std::string type, int rate) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto start = Clock::now();
  std::string frames;
  for (int64_t seq = 1; seq <= n;) {
    if (rate > 0) {
      // The deadline is computed from start and not from the previous event, so delays do not add
      // up: at 1,000 a second event 10,000 is due at 10 s. A sender that falls behind finds the
      // deadline passed and catches up.
      t.expires_at(start + std::chrono::microseconds(seq * 1'000'000 / rate));
      co_await t.async_wait(asio::use_awaitable);
    }
    frames.clear();
    // With a rate, one event per write. Without one, up to 64: 10,000 events take 156 full writes
    // and a last one of 16.
    int64_t upTo = rate > 0 ? seq : std::min(n, seq + framesPerWrite - 1);
    for (; seq <= upTo; ++seq) {
      // The frame carries its mask key, so the daemon can undo the mask whatever the value; the
      // key merely varies with seq.
      AppendClientFrame(frames, MakeEvent(agent.session, seq, type, NowMicros()),
                        static_cast<uint32_t>(seq * 2654435761u));
    }
    if (auto st = co_await agent.ws->WriteFrames(frames); !st) co_return st;
  }
  co_return Status{};
}

// Waits until every browser has its target event (or was closed); false on the time limit.
bool WaitDone(Crowd& crowd, Clock::duration timeout) {
  // A closed browser counts as done, so that it does not hold up the wait. A true result therefore
  // does not mean that everything arrived; Losses tells that.
  return crowd.sig.WaitFor(timeout, [&crowd] {
    return crowd.Count([](const Browser& b) { return b.doneAtNs != 0 || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  });
}

// What went wrong in a crowd's run, or empty.
std::string Losses(const Crowd& crowd, int64_t perBrowser) {
  int64_t closed = crowd.Count([](const Browser& b) { return b.ended.load(); });
  int64_t missing = 0, disorder = 0;
  for (const auto& b : crowd.browsers) {
    // A repeated event makes this smaller and can hide a missing one, which is why the disorder
    // count is tested as well.
    missing += perBrowser - b->received;
    disorder += b->disorder;
  }
  if (closed == 0 && missing == 0 && disorder == 0) return {};
  return fmt::format("{} browsers closed by the daemon, {} events missing, {} out of order", closed,
                     missing, disorder);
}

// Whether v reaches a target drawn from the ceiling; unknown when the ceiling was not measured.
std::optional<bool> Meets(double v, double target) {
  // target is a multiple of the measured ceiling, so without a ceiling it is 0, and comparing with
  // that would pass at any speed.
  if (target <= 0) return std::nullopt;
  return v >= target;
}

std::string Ratio(double v, double base) {
  if (base <= 0) return "";
  return fmt::format("{:.2f}x", v / base);
}

}  // namespace

void Bench::Failed(const std::string& scenario, const Error& err) {
  // The message takes the place of the figure, and met = false makes the table mark the row as
  // MISSED.
  rows_.push_back(Row{.scenario = scenario, .figure = "FAILED: " + err.message(), .met = false});
}

Status Bench::Ceiling() {
  auto c = MeasureCeiling(dir_ + "/ceiling.db", sizes_.ceilingEvents, eventBytes);
  if (!c) return Fail(c.error());
  // Kept as the base of the ratios that later scenarios print. The events stored here have the
  // same nominal size as those that MakeEvent builds by default.
  perStatement_ = c->perStatement;
  rows_.push_back(Row{"ceiling", "per-statement commit", Thousands(c->perStatement) + " ev/s",
                      "1.00x", "", std::nullopt});
  rows_.push_back(Row{"ceiling", "batched, 256 events per transaction",
                      Thousands(c->batched) + " ev/s", Ratio(c->batched, perStatement_), "",
                      std::nullopt});
  return {};
}

namespace {

struct IngestResult {
  double eventsPerSecond = 0;
  std::string losses;
};

// agents agents, each with one subscribed browser, send n events each as fast as they can; the
// run ends when every browser has its agent's last event.
Result<IngestResult> Ingest(Pool& pool, const Endpoint& ep, const std::string& prefix, int agents,
                            int64_t n) {
  std::vector<Agent> as;
  // Held by pointer so that each crowd keeps its address while the vector grows.
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int i = 0; i < agents; ++i) {
    // A single agent gets the bare prefix with no index. History depends on this, as it builds the
    // identifier again from "bench-ingest-1".
    std::string session = SessionID(agents == 1 ? prefix : fmt::format("{}-{}", prefix, i));
    auto dial = [ep, session] { return DialAgent(ep, session); };
    auto a = RunOn(pool.Strand(), dial);
    if (!a) return Fail(a.error());
    as.push_back(std::move(*a));
    crowds.push_back(std::make_unique<Crowd>());
    if (auto st = OpenCrowd(pool, ep, *crowds.back(), 1, session, n, false, 0); !st)
      return Fail(st.error());
    if (auto st = Probe(as.back(), *crowds.back()); !st) return Fail(st.error());
  }

  std::vector<std::future<Status>> sends;
  // Dialling, subscribing and probing are finished for every agent before the clock starts. as no
  // longer grows either, so the references that SendEvents holds into it stay valid.
  int64_t startNs = SteadyNanos();
  for (auto& a : as) {
    sends.push_back(
        asio::co_spawn(a.ws->executor(), SendEvents(a, n, "message", 0), asio::use_future));
  }
  for (auto& s : sends) {
    if (auto st = s.get(); !st) return Fail(st.error());
  }
  int64_t endNs = 0;
  IngestResult out;
  for (auto& c : crowds) {
    if (!WaitDone(*c, stepTimeout)) return Failf("the last events did not arrive");
    auto l = Losses(*c, n);
    if (!l.empty() && out.losses.empty()) out.losses = l;
    // The run ends with the latest arrival at any browser, so the rate covers the relay by the
    // daemon and not just the sending.
    endNs = std::max<int64_t>(endNs, c->browsers.front()->doneAtNs);
  }
  for (auto& c : crowds)
    c->CloseAll();
  for (auto& a : as)
    a.ws->Close();
  // A browser that was closed may have no arrival time, so no rate is computed; the callers report
  // the losses as an error instead.
  if (!out.losses.empty()) return out;
  // For example, 64 agents with 10,000 events each make 640,000 events; in 4 s that is 160,000
  // ev/s.
  out.eventsPerSecond =
      static_cast<double>(n) * agents / (static_cast<double>(endNs - startNs) / 1e9);
  return out;
}

}  // namespace

// The session it writes stays in the daemon's database for History. Its target is relative: with a
// ceiling of 20,000 ev/s it needs 30,000.
Status Bench::Ingest1(Daemon& d) {
  auto r = Ingest(pool_, d.endpoint(), "bench-ingest-1", 1, sizes_.ingest1Events);
  if (!r) return Fail(r.error());
  if (!r->losses.empty()) return Fail(Error(r->losses));
  rows_.push_back(
      Row{"ingest-1", fmt::format("{} events, 1 agent", Thousands(sizes_.ingest1Events)),
          Thousands(r->eventsPerSecond) + " ev/s", Ratio(r->eventsPerSecond, perStatement_),
          ">= 1.50x", Meets(r->eventsPerSecond, 1.5 * perStatement_)});
  return {};
}

Status Bench::Ingest64(Daemon& d) {
  auto r =
      Ingest(pool_, d.endpoint(), "bench-ingest-64", sizes_.ingest64Agents, sizes_.ingest64Events);
  if (!r) return Fail(r.error());
  if (!r->losses.empty()) return Fail(Error(r->losses));
  rows_.push_back(Row{
      "ingest-64",
      fmt::format("{} agents x {} events", sizes_.ingest64Agents, Thousands(sizes_.ingest64Events)),
      Thousands(r->eventsPerSecond) + " ev/s", Ratio(r->eventsPerSecond, perStatement_), ">= 6.00x",
      Meets(r->eventsPerSecond, 6 * perStatement_)});
  return {};
}

Status Bench::History(Daemon& d) {
  // A page from the middle of ingest-1's session.
  const std::string session = SessionID("bench-ingest-1");
  // With 100,000 events and a page of 10,000 this is 45,000, leaving as many events before the
  // page as after it.
  int64_t after = (sizes_.ingest1Events - sizes_.historyPage) / 2;
  constexpr int repeats = 5;
  auto ep = d.endpoint();
  std::string target =
      fmt::format("/api/sessions/{}/events?after={}&limit={}", session, after, sizes_.historyPage);
  // The connection is opened before the timing starts and is reused for the repeats, so the
  // fastest time is that of a request alone.
  auto get = [ep, target, page = sizes_.historyPage]() -> awaitable<Result<double>> {
    auto c = co_await DialHTTP(ep);
    if (!c) co_return Fail(c.error());
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
      auto start = Clock::now();
      auto reply = co_await (*c)->Get(target);
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!reply) co_return Fail(reply.error());
      if (reply->status != 200) co_return Failf("history: status {}", reply->status);
      int64_t n = 0;
      // The clock has already stopped. MakeEvent writes "sessionId" once per event, so the count
      // shows whether the page is full; a short one would look fast without having done the work.
      for (size_t at = 0; (at = reply->body.find(R"("sessionId":)", at)) != std::string::npos; ++at)
        ++n;
      if (n != page) co_return Failf("history: {} events in the page, not {}", n, page);
      best = std::min(best, s);
    }
    co_return best;
  };
  auto http = RunOn(pool_.Strand(), get);
  if (!http) return Fail(http.error());
  // Opens the daemon's database from this process while the daemon is still running, to time the
  // same page without HTTP.
  auto local = TimeHistoryQuery(d.db(), session, after, sizes_.historyPage, repeats);
  if (!local) return Fail(local.error());
  if (local->rows != sizes_.historyPage)
    return Failf("history: the query read {} rows", local->rows);
  // Here lower is better: 12 ms over HTTP against 10 ms for the query gives 1.20x, which meets the
  // target.
  double ratio = *http / local->seconds;
  rows_.push_back(Row{"history",
                      fmt::format("page of {} from {}, HTTP", Thousands(sizes_.historyPage),
                                  Thousands(sizes_.ingest1Events)),
                      fmt::format("{:.1f} ms", *http * 1e3), fmt::format("{:.2f}x", ratio),
                      "<= 1.50x", ratio <= 1.5});
  rows_.push_back(Row{"history", "the same query in-process",
                      fmt::format("{:.1f} ms", local->seconds * 1e3), "1.00x", "", std::nullopt});
  return {};
}

// Measures deliveries and not events: every event counts once for each browser that receives it.
// One agent sends without pacing.
Status Bench::Stream(Daemon& d) {
  auto ep = d.endpoint();
  const std::string session = SessionID("bench-stream");
  auto dial = [ep, session] { return DialAgent(ep, session); };
  auto agent = RunOn(pool_.Strand(), dial);
  if (!agent) return Fail(agent.error());
  Crowd crowd;
  int64_t n = sizes_.streamEvents;
  if (auto st = OpenCrowd(pool_, ep, crowd, sizes_.streamBrowsers, session, n, false, 0); !st)
    return st;
  if (auto st = Probe(*agent, crowd); !st) return st;
  int64_t startNs = SteadyNanos();
  auto send = [&] { return SendEvents(*agent, n, "message_update", 0); };
  if (auto st = RunOn(agent->ws->executor(), send); !st) return st;
  // The result is kept and not acted on at once, so that the figures are taken and the connections
  // closed before an error is returned.
  bool done = WaitDone(crowd, stepTimeout);
  auto losses = Losses(crowd, n);
  int64_t endNs = 0, delivered = 0;
  for (const auto& b : crowd.browsers) {
    endNs = std::max<int64_t>(endNs, b->doneAtNs);
    delivered += b->received;
  }
  crowd.CloseAll();
  agent->ws->Close();
  if (!done) return Failf("the last events did not arrive");
  if (!losses.empty()) return Fail(Error(losses));
  // 100,000 events at 100 browsers are 10 million deliveries; if the last arrives after 5 s, the
  // rate is 2,000,000 a second.
  double rate = static_cast<double>(delivered) / (static_cast<double>(endNs - startNs) / 1e9);
  rows_.push_back(
      Row{"stream",
          fmt::format("{} message_update to {} browsers", Thousands(n), sizes_.streamBrowsers),
          Thousands(rate) + " deliveries/s", Ratio(rate, perStatement_), "", std::nullopt});
  return {};
}

namespace {

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // ms
};

// Over every latency the crowd's browsers recorded.
Result<Latency> Percentiles(const Crowd& crowd) {
  std::vector<uint32_t> all;
  size_t n = 0;
  for (const auto& b : crowd.browsers)
    n += b->latencyUs.size();
  all.reserve(n);
  for (const auto& b : crowd.browsers)
    all.insert(all.end(), b->latencyUs.begin(), b->latencyUs.end());
  if (all.empty()) return Failf("no latencies recorded");
  auto at = [&](double q) {
    // The index is rounded down: among 1,000 latencies q = 0.99 gives 989, the 990th smallest.
    // nth_element places just that one correctly, which is cheaper than sorting millions. It
    // reorders the vector, but a later call does not depend on the order.
    auto k = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end());
    return all[k] / 1000.0;
  };
  Latency l;
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = *std::max_element(all.begin(), all.end()) / 1000.0;
  return l;
}

// Losses are part of the result and not an error, so the callers can show them in a row of their
// own beside the latencies.
struct FanOutResult {
  Latency latency;
  std::string losses;   // empty when every event reached every browser
  int64_t rssIdle = 0;  // velkd's VmRSS, KiB: before the browsers, with them, after sending
  int64_t rssConnected = 0;
  int64_t rssAfter = 0;
};

// One agent sends rate events a second for seconds to browsers subscribed browsers of its
// session; the latency of every receipt.
Result<FanOutResult> FanOutRun(Pool& pool, Daemon& d, const std::string& name, int browsers,
                               int rate, int seconds) {
  auto ep = d.endpoint();
  const std::string session = SessionID(name);
  FanOutResult out;
  // Read before the agent and the browsers connect, as the base that the two later readings are
  // compared with.
  out.rssIdle = ResidentKiB(d.pid());
  auto dial = [ep, session] { return DialAgent(ep, session); };
  auto agent = RunOn(pool.Strand(), dial);
  if (!agent) return Fail(agent.error());
  // Widened before the multiplication, so the product is computed in 64 bits.
  int64_t n = static_cast<int64_t>(rate) * seconds;
  Crowd crowd;
  if (auto st = OpenCrowd(pool, ep, crowd, browsers, session, n, true, n); !st)
    return Fail(st.error());
  if (auto st = Probe(*agent, crowd); !st) return Fail(st.error());
  // After the probes every subscription is in place, so its memory is included, while that of the
  // numbered events is not yet.
  out.rssConnected = ResidentKiB(d.pid());
  auto send = [&] { return SendEvents(*agent, n, "message", rate); };
  if (auto st = RunOn(agent->ws->executor(), send); !st) return Fail(st.error());
  bool done = WaitDone(crowd, stepTimeout);
  // Read before the crowd is closed, so the connections still count.
  out.rssAfter = ResidentKiB(d.pid());
  out.losses = Losses(crowd, n);
  crowd.CloseAll();
  agent->ws->Close();
  if (!done) return Failf("the last events did not arrive");
  auto latency = Percentiles(crowd);
  if (!latency) return Fail(latency.error());
  out.latency = *latency;
  return out;
}

std::string MiB(int64_t kib) {
  return fmt::format("{:.0f}", static_cast<double>(kib) / 1024);
}

}  // namespace

Status Bench::FanOut(Daemon& d) {
  auto r = FanOutRun(pool_, d, "bench-fanout", sizes_.fanoutBrowsers, sizes_.fanoutRate,
                     sizes_.fanoutSeconds);
  if (!r) return Fail(r.error());
  std::string what = fmt::format("{}/s for {} s to {} browsers", Thousands(sizes_.fanoutRate),
                                 sizes_.fanoutSeconds, Thousands(sizes_.fanoutBrowsers));
  const auto& l = r->latency;
  rows_.push_back(
      Row{"fan-out", what + ", p50", fmt::format("{:.1f} ms", l.p50), "", "", std::nullopt});
  rows_.push_back(
      Row{"fan-out", what + ", p99", fmt::format("{:.1f} ms", l.p99), "", "<= 60 ms", l.p99 <= 60});
  rows_.push_back(
      Row{"fan-out", what + ", max", fmt::format("{:.1f} ms", l.max), "", "", std::nullopt});
  // Losses leave a row marked MISSED, but the scenario itself returns success and the exit status
  // does not change.
  rows_.push_back(Row{"fan-out", "events missing at browsers",
                      r->losses.empty() ? std::string("0") : r->losses, "", "0",
                      r->losses.empty()});
  return {};
}

// The run of FanOut with other sizes, by default ten times the browsers at a tenth of the rate. It
// has a daemon to itself, so its memory figures contain nothing left by other scenarios.
Status Bench::OneSession(Daemon& d) {
  auto r = FanOutRun(pool_, d, "bench-one-session", sizes_.oneSessionBrowsers,
                     sizes_.oneSessionRate, sizes_.oneSessionSeconds);
  if (!r) return Fail(r.error());
  std::string what = fmt::format("{} browsers, {}/s for {} s", Thousands(sizes_.oneSessionBrowsers),
                                 sizes_.oneSessionRate, sizes_.oneSessionSeconds);
  const auto& l = r->latency;
  rows_.push_back(
      Row{"one session", what + ", p50", fmt::format("{:.1f} ms", l.p50), "", "", std::nullopt});
  rows_.push_back(Row{"one session", what + ", p99", fmt::format("{:.1f} ms", l.p99), "",
                      "<= 100 ms", l.p99 <= 100});
  rows_.push_back(
      Row{"one session", what + ", max", fmt::format("{:.1f} ms", l.max), "", "", std::nullopt});
  rows_.push_back(Row{"one session", "events missing at browsers",
                      r->losses.empty() ? std::string("0") : r->losses, "", "0",
                      r->losses.empty()});
  rows_.push_back(
      Row{"one session", "velkd memory (RSS): alone / with browsers / after sending",
          fmt::format("{} / {} / {} MiB", MiB(r->rssIdle), MiB(r->rssConnected), MiB(r->rssAfter)),
          "", "", std::nullopt});
  return {};
}

Status Bench::Idle(Daemon& d) {
  int pid = d.pid();
  int64_t before = ResidentKiB(pid);
  // Shared because the connections must outlive this function: closeIdle_ keeps a copy until the
  // daemon has stopped.
  auto kept = std::make_shared<Crowd>();
  Crowd& crowd = *kept;
  if (auto st = OpenCrowd(pool_, d.endpoint(), crowd, sizes_.idleConns, "", 0, false, 0); !st)
    return st;
  // Every browser has been sent its first session list: the daemon has set each one up.
  bool listed = crowd.sig.WaitFor(stepTimeout, [&] {
    return crowd.Count([](const Browser& b) { return b.sessionLists > 0 || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  });
  if (!listed) return Failf("browsers did not receive their session list");
  if (auto gone = crowd.Count([](const Browser& b) { return b.ended.load(); }); gone > 0) {
    return Failf("{} idle browsers were closed", gone);
  }
  // Taken when each browser has its first list, so that the setup of the connections is paid for
  // and does not fall into the CPU measurement that follows.
  int64_t after = ResidentKiB(pid);
  double cpu0 = CpuSeconds(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(
      std::chrono::seconds(sizes_.idleSeconds));  // the idle period measured
  double cpu1 = CpuSeconds(pid);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Growth divided by connections: 50,000 KiB more for 10,000 browsers is 5.0 KiB each.
  double perConn = static_cast<double>(after - before) / sizes_.idleConns;
  // CPU seconds over elapsed seconds: 0.05 s of CPU in a period of 10 s is 0.5% of one core.
  double cpuPct = (cpu1 - cpu0) / wall * 100;
  std::string what = fmt::format("{} watching browsers", Thousands(sizes_.idleConns));
  rows_.push_back(Row{"idle", what + ", memory per connection", fmt::format("{:.1f} KiB", perConn),
                      "", "<= 6 KiB", perConn <= 6});
  rows_.push_back(Row{"idle", fmt::format("{}, CPU over {} s", what, sizes_.idleSeconds),
                      fmt::format("{:.2f}% of a core", cpuPct), "", "< 1%", cpuPct < 1});
  closeIdle_ = [kept] { kept->CloseAll(); };
  return {};
}

}  // namespace velk::bench

namespace velk::bench {
namespace {

// Dials an agent for each session, at most dialConcurrency at a time, all of them saying hello
// as soon as they are connected; with firstEvent each sends its seq 1 right after its welcome.
Result<std::vector<Agent>> DialAgents(Pool& pool, const Endpoint& ep,
                                      const std::vector<std::string>& sessions, bool firstEvent) {
  // Filled in the order of sessions, so agent i belongs to session i. ProbeAll relies on this to
  // find the browsers of each agent.
  std::vector<Agent> out;
  out.reserve(sessions.size());
  for (size_t start = 0; start < sessions.size(); start += dialConcurrency) {
    std::vector<std::future<Result<Agent>>> batch;
    size_t end = std::min(sessions.size(), start + dialConcurrency);
    for (size_t i = start; i < end; ++i) {
      // Takes parameters and captures nothing on purpose: parameters are copied into the
      // coroutine's frame, while captures would vanish with the lambda at the end of this
      // iteration, before the coroutine is done.
      auto dial = [](Endpoint ep, std::string session, bool first) -> awaitable<Result<Agent>> {
        auto a = co_await DialAgent(ep, session);
        if (!a || !first) co_return a;
        std::string event = MakeEvent(session, 1, "message", NowMicros());
        if (auto st = co_await a->ws->Write(event); !st) co_return Fail(st.error());
        co_return a;
      };
      batch.push_back(
          asio::co_spawn(pool.Strand(), dial(ep, sessions[i], firstEvent), asio::use_future));
    }
    // The whole batch is awaited before the next begins, which keeps the number of connections
    // being opened within dialConcurrency.
    for (auto& f : batch) {
      auto a = f.get();
      if (!a) return Fail(a.error());
      out.push_back(std::move(*a));
    }
  }
  return out;
}

// Probes every agent's browsers at once: browsers [i * per, (i + 1) * per) watch agent i.
Status ProbeAll(std::vector<Agent>& agents, Crowd& crowd, int per) {
  std::vector<std::future<Status>> probes;
  for (size_t i = 0; i < agents.size(); ++i) {
    // Like the dial in DialAgents, it takes arguments in place of captures. The pointers stay
    // valid because this function waits for every probe before it returns.
    auto probe = [](Agent* agent, Crowd* crowd, size_t from, size_t to) -> awaitable<Status> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      auto all = [&] {
        for (size_t k = from; k < to; ++k) {
          const auto& b = *crowd->browsers[k];
          if (!b.probed && !b.ended) return false;
        }
        return true;
      };
      std::string probe = MakeEvent(agent->session, 0, "message_update", NowMicros());
      auto deadline = Clock::now() + stepTimeout;
      while (!all()) {
        if (Clock::now() > deadline) co_return Failf("browsers did not see the probe");
        if (auto st = co_await agent->ws->Write(probe); !st) co_return st;
        t.expires_after(probeInterval);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return Status{};
    };
    // With 10 browsers per agent, agent 3 has browsers 30 to 39. OpenCrowd must have been given
    // the sessions in the same blocks.
    size_t from = i * static_cast<size_t>(per);
    probes.push_back(asio::co_spawn(
        agents[i].ws->executor(), probe(&agents[i], &crowd, from, from + static_cast<size_t>(per)),
        asio::use_future));
  }
  Status result;
  // Goes on through all futures after a failure, since the other coroutines still use agents and
  // crowd. The first error is the one returned.
  for (auto& p : probes) {
    if (auto st = p.get(); !st && result) result = st;
  }
  if (!result) return result;
  if (auto gone = crowd.Count([](const Browser& b) { return b.ended.load(); }); gone > 0) {
    return Failf("{} browsers were closed before the run", gone);
  }
  return {};
}

std::vector<std::string> SessionIDs(std::string_view prefix, int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out.push_back(SessionID(fmt::format("{}-{}", prefix, i)));
  return out;
}

void CloseAgents(std::vector<Agent>& agents) {
  for (auto& a : agents)
    a.ws->Close();
}

std::string Seconds(double s) {
  return s < 1 ? fmt::format("{:.0f} ms", s * 1e3) : fmt::format("{:.2f} s", s);
}

}  // namespace

// Times a whole fleet coming online at once: how long until every watcher has a list with all
// sessions online, and until each session's first event has reached its browser.
Status Bench::Fleet(Daemon& d) {
  auto ep = d.endpoint();
  const int n = sizes_.fleetAgents;
  auto sessions = SessionIDs("bench-fleet", n);
  // The watching browsers hold only the list; each session has one more browser subscribed to
  // it, which waits for its first event (a browser watches one session at a time).
  Crowd watchers, subscribers;
  auto wantAll = [n](int, Browser& b) { b.wantOnline = n; };
  if (auto st = OpenCrowd(
          pool_, ep, watchers, sizes_.fleetBrowsers, [](int) { return std::string(); }, 0, false, 0,
          wantAll);
      !st)
    return st;
  if (auto st = OpenCrowd(
          pool_, ep, subscribers, n, [&](int i) { return sessions[static_cast<size_t>(i)]; }, 1,
          false, 0);
      !st)
    return st;
  // Every browser has its first list, and every subscriber's ping after its subscribe has been
  // answered, so the daemon has taken the subscription.
  bool ready = watchers.sig.WaitFor(stepTimeout, [&] {
    return watchers.Count([](const Browser& b) { return b.sessionLists > 0 || b.ended; }) ==
           static_cast<int64_t>(watchers.browsers.size());
  });
  // Tests the pong and not a probe, because the agents that could send one are not connected yet.
  ready = ready && subscribers.sig.WaitFor(stepTimeout, [&] {
    return subscribers.Count([](const Browser& b) {
      return (b.subscribed && b.sessionLists > 0) || b.ended;
    }) == static_cast<int64_t>(subscribers.browsers.size());
  });
  if (!ready) return Failf("browsers did not settle");
  // Read when the browsers have settled, so the cost of connecting them is left out.
  double cpu0 = CpuSeconds(d.pid());
  int64_t startNs = SteadyNanos();
  // The clock covers dialling as well as hellos. 1,000 agents go in four batches, so part of the
  // time is spent waiting for earlier batches to be welcomed.
  auto agents = DialAgents(pool_, ep, sessions, true);
  if (!agents) return Fail(agents.error());
  bool listed = watchers.sig.WaitFor(stepTimeout, [&] {
    return watchers.Count([](const Browser& b) { return b.listAtNs != 0 || b.ended; }) ==
           static_cast<int64_t>(watchers.browsers.size());
  });
  bool done = WaitDone(subscribers, stepTimeout);
  double cpu = CpuSeconds(d.pid()) - cpu0;
  int64_t listNs = 0, eventNs = 0, lists = 0, bytes = 0;
  for (const auto& b : watchers.browsers) {
    // The slowest browser sets the figure. One that never got a full list has 0 as its time, which
    // makes the difference negative, and max passes over it.
    listNs = std::max<int64_t>(listNs, b->listAtNs - startNs);
    lists += b->sessionLists;
    bytes += b->listBytes;
  }
  for (const auto& b : subscribers.browsers)
    eventNs = std::max<int64_t>(eventNs, b->doneAtNs - startNs);
  int64_t dropped = watchers.Count([](const Browser& b) { return b.ended.load(); }) +
                    subscribers.Count([](const Browser& b) { return b.ended.load(); });
  // Each subscriber expects exactly one event, seq 1.
  auto losses = Losses(subscribers, 1);
  watchers.CloseAll();
  subscribers.CloseAll();
  CloseAgents(*agents);
  if (!listed) return Failf("the watching browsers did not receive the full list");
  if (!done) return Failf("the first events did not arrive");
  std::string what = fmt::format("{} hellos, {} browsers", Thousands(n), sizes_.fleetBrowsers);
  double listS = static_cast<double>(listNs) / 1e9, eventS = static_cast<double>(eventNs) / 1e9;
  auto perBrowser = static_cast<double>(watchers.browsers.size());
  rows_.push_back(
      Row{"fleet", what + ": full list at every browser", Seconds(listS), "", "< 2 s", listS < 2});
  rows_.push_back(Row{"fleet", fmt::format("first event of each at its browser"), Seconds(eventS),
                      "", "< 2 s", eventS < 2});
  rows_.push_back(Row{"fleet", "lists / bytes per watching browser",
                      fmt::format("{:.1f} / {} KB", static_cast<double>(lists) / perBrowser,
                                  Thousands(static_cast<double>(bytes) / perBrowser / 1e3)),
                      "", "", std::nullopt});
  rows_.push_back(
      Row{"fleet", "velkd CPU until then", fmt::format("{:.2f} s", cpu), "", "", std::nullopt});
  rows_.push_back(Row{"fleet", "browsers dropped, events missing",
                      losses.empty() ? fmt::format("{}, 0", dropped) : losses, "", "0",
                      dropped == 0 && losses.empty()});
  return {};
}

// Many small sessions at the same time, each with its own paced agent and its own few browsers.
// The agents are dialled first and their browsers after them.
Status Bench::Many(Daemon& d) {
  auto ep = d.endpoint();
  const int n = sizes_.manySessions, per = sizes_.manyBrowsers;
  const int64_t events = static_cast<int64_t>(sizes_.manyRate) * sizes_.manySeconds;
  auto sessions = SessionIDs("bench-many", n);
  auto agents = DialAgents(pool_, ep, sessions, false);
  if (!agents) return Fail(agents.error());
  Crowd crowd;
  // Browser i watches session i / per: with 10 per session, browser 37 watches session 3. This
  // gives the consecutive blocks that ProbeAll expects.
  if (auto st = OpenCrowd(
          pool_, ep, crowd, n * per, [&](int i) { return sessions[static_cast<size_t>(i / per)]; },
          events, true, events);
      !st)
    return st;
  // Each browser's first list comes from the store, where events queue behind it: start once
  // every browser has its list.
  bool listed = crowd.sig.WaitFor(stepTimeout, [&] {
    return crowd.Count([](const Browser& b) { return b.sessionLists > 0 || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  });
  if (!listed) return Failf("browsers did not receive their session list");
  if (auto st = ProbeAll(*agents, crowd, per); !st) return st;
  int pid = d.pid();
  int64_t rss0 = ResidentKiB(pid);
  double cpu0 = CpuSeconds(pid);
  auto t0 = Clock::now();
  std::vector<std::future<Status>> sends;
  for (auto& a : *agents) {
    sends.push_back(asio::co_spawn(
        a.ws->executor(), SendEvents(a, events, "message", sizes_.manyRate), asio::use_future));
  }
  Status sent;
  for (auto& s : sends) {
    // As in ProbeAll, every send is awaited even after an error, because the coroutines refer to
    // the agents in this function.
    if (auto st = s.get(); !st && sent) sent = st;
  }
  // If sending failed, the last events may never come, so the wait is skipped.
  bool done = sent && WaitDone(crowd, stepTimeout);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = CpuSeconds(pid) - cpu0;
  int64_t rss = ResidentKiB(pid);
  auto losses = Losses(crowd, events);
  crowd.CloseAll();
  CloseAgents(*agents);
  if (!sent) return sent;
  if (!done) return Failf("the last events did not arrive");
  auto latency = Percentiles(crowd);
  if (!latency) return Fail(latency.error());
  // Unpacks by position, so it depends on the order in which Latency declares its fields.
  auto [p50, p99, max] = *latency;
  std::string what = fmt::format("{} sessions x {} browsers, {}/s for {} s", Thousands(n), per,
                                 sizes_.manyRate, sizes_.manySeconds);
  rows_.push_back(Row{"many", what + ", p50", fmt::format("{:.1f} ms", p50), "", "", std::nullopt});
  rows_.push_back(
      Row{"many", what + ", p99", fmt::format("{:.1f} ms", p99), "", "<= 100 ms", p99 <= 100});
  rows_.push_back(Row{"many", what + ", max", fmt::format("{:.1f} ms", max), "", "", std::nullopt});
  rows_.push_back(Row{"many", "events missing at browsers",
                      losses.empty() ? std::string("0") : losses, "", "0", losses.empty()});
  // The daemon may use several threads, so this can exceed 100%.
  rows_.push_back(Row{"many", "velkd CPU while sending",
                      fmt::format("{:.0f}% of a core", cpu / wall * 100), "", "", std::nullopt});
  rows_.push_back(Row{"many", "velkd memory (RSS) before / after sending",
                      fmt::format("{:.0f} / {:.0f} MiB", static_cast<double>(rss0) / 1024,
                                  static_cast<double>(rss) / 1024),
                      "", "", std::nullopt});
  return {};
}

// Measures what one new session costs when the list is already long: the time until every browser
// has a list that contains it, and the size of that list.
Status Bench::LongList(Daemon& d) {
  auto ep = d.endpoint();
  // Known and offline: each says hello, and all hang up.
  auto known = DialAgents(pool_, ep, SessionIDs("bench-known", sizes_.longListSessions), false);
  if (!known) return Fail(known.error());
  CloseAgents(*known);
  // Drops the handles at once. Closes still queued hold their own reference to the client, so they
  // run nonetheless.
  known->clear();
  const std::string fresh = SessionID("bench-long-list");
  Crowd crowd;
  // The quotes are part of the search text, so the identifier has to match a whole JSON string and
  // not part of a longer one.
  auto wantFresh = [&fresh](int, Browser& b) { b.wantInList = fmt::format(R"("{}")", fresh); };
  if (auto st = OpenCrowd(
          pool_, ep, crowd, sizes_.longListBrowsers, [](int) { return std::string(); }, 0, false, 0,
          wantFresh);
      !st)
    return st;
  // Every browser holds a list of all the known sessions, none of them online any more.
  auto settled = [&] {
    return crowd.Count([](const Browser& b) { return b.sessionLists > 0 || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  };
  if (!crowd.sig.WaitFor(stepTimeout, settled)) return Failf("browsers got no session list");
  // Starts before the agent dials, so its connection and welcome are part of the time.
  int64_t startNs = SteadyNanos();
  auto agent = DialAgents(pool_, ep, {fresh}, false);
  if (!agent) return Fail(agent.error());
  bool listed = crowd.sig.WaitFor(stepTimeout, [&] {
    return crowd.Count([](const Browser& b) { return b.listAtNs != 0 || b.ended; }) ==
           static_cast<int64_t>(crowd.browsers.size());
  });
  int64_t endNs = 0, bytes = 0;
  for (const auto& b : crowd.browsers) {
    endNs = std::max<int64_t>(endNs, b->listAtNs);
    // The latest list and not the sum of all, because the row reports the size of one list per
    // browser.
    bytes += b->lastListBytes;
  }
  // Counted before CloseAll, which would make every browser look dropped.
  auto dropped = crowd.Count([](const Browser& b) { return b.ended.load(); });
  crowd.CloseAll();
  CloseAgents(*agent);
  if (!listed) return Failf("the list with the new session did not arrive");
  if (dropped > 0) return Failf("{} browsers were closed", dropped);
  std::string what = fmt::format("{} offline + 1 hello, {} browsers",
                                 Thousands(sizes_.longListSessions), sizes_.longListBrowsers);
  double s = static_cast<double>(endNs - startNs) / 1e9;
  rows_.push_back(
      Row{"long list", what + ": list at every browser", Seconds(s), "", "", std::nullopt});
  rows_.push_back(Row{"long list", "bytes of that list, one / all browsers",
                      fmt::format("{} KB / {} KB",
                                  Thousands(static_cast<double>(bytes) /
                                            static_cast<double>(crowd.browsers.size()) / 1e3),
                                  Thousands(static_cast<double>(bytes) / 1e3)),
                      "", "", std::nullopt});
  return {};
}

}  // namespace velk::bench
