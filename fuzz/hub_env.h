// What the hub targets share: a hub over a real store in a temporary file, an io_context with
// two threads, and a WebSocket that plays a scripted peer in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/websocket.h"
#include "hub/hub.h"
#include "store/store.h"

namespace velk::fuzz {

// Made once per process and never destroyed: the io threads and the store thread run until the
// process exits.
struct HubEnv {
  boost::asio::io_context io;
  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub;
  static HubEnv& Get();
};

// What a peer's test side sees of its connection; it outlives the WebSocket.
struct PeerState {
  std::mutex mu;
  std::condition_variable changed;
  size_t reads = 0;        // Read calls so far
  bool exhausted = false;  // every scripted message was read
  bool closed = false;     // Close was called
  bool destroyed = false;  // the WebSocket is gone: nothing holds the connection any more
  size_t written = 0;      // messages written to the peer

  // Waits until pred holds, at most deadline; a peer that never gets there means the hub hung.
  void Await(const std::function<bool()>& pred, const char* what);
};

// Reads return the scripted messages in order; once they are used up, a read either fails as a
// peer's close would (holdOpen false) or waits until Close (holdOpen true, a peer that stays
// connected). Writes succeed until Close.
class ScriptedWebSocket final : public http::WebSocket,
                                public std::enable_shared_from_this<ScriptedWebSocket> {
 public:
  ScriptedWebSocket(boost::asio::any_io_executor ex, std::vector<std::string> script,
                    bool holdOpen);
  ~ScriptedWebSocket() override;

  std::shared_ptr<PeerState> state() const { return state_; }

  boost::asio::any_io_executor executor() override { return strand_; }
  void SetReadLimit(size_t) override {}
  boost::asio::awaitable<Result<Message>> Read() override;
  boost::asio::awaitable<Status> WriteText(std::string_view data,
                                           std::chrono::milliseconds deadline) override;
  void Close() override;

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer wake_;  // strand only
  std::deque<std::string> script_;  // strand only
  bool holdOpen_;
  std::shared_ptr<PeerState> state_;
};

}  // namespace velk::fuzz
