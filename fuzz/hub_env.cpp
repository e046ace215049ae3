/*
 * Runs a real hub on two background threads and plays its peers in memory. The hub's coroutines
 * call Read and WriteText, while the fuzzing thread blocks in Await until a predicate over the
 * shared PeerState holds. That state changes under its mutex, and Read, Close and the destructor
 * notify the waiter.
 */
#include "fuzz/hub_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "fuzz/fuzz.h"

namespace velk::fuzz {

namespace asio = boost::asio;

// A hub that takes longer than this over one input has hung.
constexpr std::chrono::seconds hangDeadline{20};

HubEnv& HubEnv::Get() {
  static HubEnv* env = [] {
    auto* e = new HubEnv;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string path = dir + "/velk-fuzz-" + std::to_string(::getpid()) + ".db";
    auto store = Store::Open(path);
    if (!store) Fail("open store", store.error().message());
    // The file is of no use after the run; the open handle keeps it alive until then.
    for (const char* suffix : {"", "-wal", "-shm"})
      ::unlink((path + suffix).c_str());
    e->store = *store;
    e->hub = NewHub(e->store);
    // Without this guard run() would return once the io_context had no work, and later inputs
    // would find no thread to serve them.
    static auto work = asio::make_work_guard(e->io);
    for (int i = 0; i < 2; ++i)
      std::thread([e] { e->io.run(); }).detach();
    return e;
  }();
  return *env;
}

// pred runs with mu held, so it reads the fields directly and must not lock mu itself. It is
// tested before waiting, so an earlier change counts.
void PeerState::Await(const std::function<bool()>& pred, const char* what) {
  std::unique_lock lock(mu);
  if (!changed.wait_for(lock, hangDeadline, pred)) Fail("the hub hung", what);
}

ScriptedWebSocket::ScriptedWebSocket(asio::any_io_executor ex, std::vector<std::string> script,
                                     bool holdOpen)
    : strand_(asio::make_strand(ex)),
      wake_(strand_),
      script_(script.begin(), script.end()),
      holdOpen_(holdOpen),
      state_(std::make_shared<PeerState>()) {}

ScriptedWebSocket::~ScriptedWebSocket() {
  std::lock_guard lock(state_->mu);
  state_->destroyed = true;
  state_->changed.notify_all();
}

asio::awaitable<Result<http::WebSocket::Message>> ScriptedWebSocket::Read() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->reads;
    // Set by the read after the last message: with two scripted messages, the third call sets it.
    if (script_.empty()) state_->exhausted = true;
    state_->changed.notify_all();
  }
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) co_return Fail(Error("use of closed network connection"));
    }
    if (!script_.empty()) {
      Message m{std::move(script_.front()), false};
      script_.pop_front();
      co_return m;
    }
    if (!holdOpen_) co_return Fail(Error("EOF"));
    wake_.expires_at(asio::steady_timer::time_point::max());
    // The timer never expires by itself. Close cancels it, as_tuple makes the cancellation a
    // result instead of an exception, and the loop then sees closed.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Status> ScriptedWebSocket::WriteText(std::string_view data,
                                                     std::chrono::milliseconds) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) co_return Fail(Error("use of closed network connection"));
  boost::json::value v;
  Check(StrictParse(data, v) && v.is_object(), "the daemon writes JSON objects", std::string(data));
  ++state_->written;
  co_return Status{};
}

void ScriptedWebSocket::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }
  // The timer is used on the strand only, so the cancel is posted there; self keeps the object
  // alive until it has run.
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

}  // namespace velk::fuzz
