// The agent's WebSocket to the daemon (client side). The only translation unit that
// instantiates Beast is ws_client.cpp.
//
// Threading: every call is made from coroutines on the one executor given at construction; at
// most one Read and one Write (or Close) may be in flight at a time. Cancel may be called at any
// moment on that executor, also while Connect, Read or Write are pending: they then fail.
// Pings from the daemon are answered inside Read; while connected the client pings the daemon
// itself when the line has been quiet, and gives the connection up when nothing comes back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/config.h"
#include "common/error.h"

namespace velk::agent {

// Longest the TCP connect and the WebSocket handshake may take together.
inline constexpr std::chrono::seconds connectTimeout{10};
// A connection with no traffic for this long is pinged at half of it, and given up at all of it.
inline constexpr std::chrono::seconds idleTimeout{30};
// Largest message accepted from the daemon (a prompt is at most 1 MiB of JSON).
inline constexpr size_t maxIncomingBytes = 8 << 20;

class WsClient {
 public:
  explicit WsClient(boost::asio::any_io_executor ex);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Resolves, connects and performs the handshake with "Authorization: Bearer <token>". A
  // refused handshake reports the daemon's HTTP status ("handshake: HTTP 401 ...").
  boost::asio::awaitable<Status> Connect(const Endpoint& ep, std::string token);
  // The next whole message (text or binary).
  boost::asio::awaitable<Result<std::string>> Read();
  // Sends one text message; text must stay alive until the write completes.
  boost::asio::awaitable<Status> Write(const std::string& text);
  // Sends a close frame and waits, within the handshake limit, for the daemon's answer.
  boost::asio::awaitable<void> Close();
  // Closes the socket at once, without a close frame. Idempotent.
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::agent
