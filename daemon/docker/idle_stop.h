// Idle stop: the container of a spawned session that has had no event and no prompt for the idle
// period is stopped and kept; the session, its events and its container record stay, and
// `docker start` brings it back. Internal to the spawner, which offers it (docker/docker.h).
//
// It is a task, not a thread: Run looks every check interval on a timer of the executor it is
// spawned on, reads the store there (awaited, so no I/O thread blocks) and hands each stop to the
// blocking pool.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velk {

class Store;
class ContainerBackend;

// How often the idle stop looks, at most and at least (a quarter of the idle period in between):
// a container stops at most a quarter period late.
inline constexpr std::chrono::milliseconds idleCheckMin{250};
inline constexpr std::chrono::milliseconds idleCheckMax{30'000};

class IdleStop {
 public:
  IdleStop(std::shared_ptr<Store> store, std::shared_ptr<ContainerBackend> backend);

  // For ever: waits a check interval, then stops (and keeps) the container of every recorded
  // session quiet for idle, logging each. A failed look is logged and the next one comes as
  // planned. Spawn it once.
  boost::asio::awaitable<void> Run(std::chrono::milliseconds idle);

  // A prompt reached the session's agent: it is not idle. Any thread.
  void NotePrompt(const std::string& sessionID);

 private:
  using time_point = std::chrono::system_clock::time_point;

  boost::asio::awaitable<void> round(std::chrono::milliseconds idle);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<ContainerBackend> backend_;
  std::mutex promptMu_;  // guards prompts_
  std::map<std::string, time_point> prompts_;
  // Run's own, touched by its one task only: when it first saw each record, and the sessions it
  // stopped.
  std::map<std::string, time_point> watchedSince_;
  std::map<std::string, time_point> idleStopped_;
};

}  // namespace velk
