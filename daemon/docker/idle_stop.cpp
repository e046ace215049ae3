/*
 * Stops containers whose sessions have been quiet too long, in rounds separated by a timer. A
 * round reads the container records and the sessions from the store, takes for each record the
 * latest of first sighting, last event and last prompt, and stops the container when that lies a
 * full idle period back. The maps carry first sightings, prompts and past stops from one round to
 * the next; a complete round ends by dropping entries without a record.
 */
#include "docker/idle_stop.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.h"
#include "common/log.h"
#include "docker/backend.h"
#include "store/store.h"

namespace velk {

namespace asio = boost::asio;

IdleStop::IdleStop(std::shared_ptr<Store> store, std::shared_ptr<ContainerBackend> backend)
    : store_(std::move(store)), backend_(std::move(backend)) {}

void IdleStop::NotePrompt(const std::string& sessionID) {
  std::lock_guard lock(promptMu_);
  prompts_[sessionID] = std::chrono::system_clock::now();
}

asio::awaitable<void> IdleStop::Run(std::chrono::milliseconds idle) {
  // A few looks per idle period.
  auto interval = std::clamp(idle / 4, idleCheckMin, idleCheckMax);
  // The clamp turns an idle period of 60 s into looks every 15 s, and one of 10 minutes into looks
  // every 30 s instead of 150 s.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    try {
      co_await round(idle);
    } catch (const std::exception& e) {
      Log("spawn: idle stop: {}", e.what());
    }
  }
}

asio::awaitable<void> IdleStop::round(std::chrono::milliseconds idle) {
  using std::chrono::system_clock;
  auto rows = co_await store_->Containers(asio::use_awaitable);
  if (!rows) {
    Log("spawn: idle stop: container records: {}", rows.error());
    // Leaving here skips the clean-up below, so a failed read does not restart any idle period.
    co_return;
  }
  auto sessions = co_await store_->Sessions(asio::use_awaitable);
  if (!sessions) {
    Log("spawn: idle stop: sessions: {}", sessions.error());
    co_return;
  }
  std::map<std::string, int64_t> lastEvent;
  for (const auto& s : *sessions)
    lastEvent[s.ID] = s.LastEventAt;
  std::map<std::string, time_point> prompts;
  {
    // Copied, so that promptMu_ is not held across the co_await of a stop, which would block
    // NotePrompt meanwhile.
    std::lock_guard lock(promptMu_);
    prompts = prompts_;
  }
  auto now = system_clock::now();
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    const std::string& sid = row.SessionID;
    // Comes before every continue below: a session missing from seen loses its entries at the end
    // of the round.
    seen.insert(sid);
    // A record first seen now (a new spawn, or any record after a restart) starts its period.
    auto last = watchedSince_.try_emplace(sid, now).first->second;
    if (auto e = lastEvent.find(sid); e != lastEvent.end() && e->second > 0) {
      last = std::max(last, time_point(std::chrono::milliseconds(e->second)));
    }
    if (auto p = prompts.find(sid); p != prompts.end()) last = std::max(last, p->second);
    if (auto stopped = idleStopped_.find(sid); stopped != idleStopped_.end()) {
      // Started again since (by hand): watch it afresh.
      if (last <= stopped->second) continue;
      idleStopped_.erase(stopped);
    }
    if (now - last < idle) continue;
    // Marked before the stop and kept if it fails, so the stop is not repeated until an event or
    // prompt later than now.
    idleStopped_[sid] = now;
    auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    // The stop waits for the Engine (up to its own deadline): not on this I/O thread.
    auto stop = [backend = backend_, id = row.ContainerID] { return backend->Stop(id); };
    if (auto st = co_await RunBlocking(std::move(stop)); !st) {
      Log("spawn: session {} ({}): idle stop: docker stop: {}", sid, row.Repo, st.error());
      continue;
    }
    Log("spawn: session {} ({}): idle for {} s: container {} stopped, record kept", sid, row.Repo,
        quiet, row.ContainerID);
  }
  // Forget what no record names any more.
  std::erase_if(watchedSince_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(idleStopped_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::lock_guard lock(promptMu_);
  std::erase_if(prompts_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

}  // namespace velk
