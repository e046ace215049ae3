// One WebSocket connection, server side, after the handshake (http::Request::UpgradeWebSocket).
//
// Threading: Read and WriteText must be called from coroutines running on executor(), the
// connection's strand; at most one Read and one WriteText may be in flight at a time. Pings are
// answered with pongs and a close frame with a close frame of the same code inside Read. Close()
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velk::http {

class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WebSocket() = default;

  virtual boost::asio::any_io_executor executor() = 0;

  // Largest incoming message accepted; a longer one is answered with close code 1009 and fails
  // the read.
  virtual void SetReadLimit(size_t bytes) = 0;

  // The next whole message. Fails when the peer closes, the network fails, a message is over
  // the limit, or Close() was called.
  virtual boost::asio::awaitable<Result<Message>> Read() = 0;

  // Waits until the next message has begun to arrive, reading none of it into memory of ours
  // (pings and a close are answered meanwhile), so that a reader can make room for it first;
  // the Read that follows returns it. Fails as Read does. Doubles may return at once.
  virtual boost::asio::awaitable<Status> WaitForMessage() { co_return Status{}; }

  // Once WaitForMessage has seen a message begin, the whole of it must arrive within limit, or
  // the connection is closed and the Read fails ("a message took longer than N ms to arrive"):
  // a peer that begins a message and stalls holds what the reader made room for. Zero, the
  // default: no limit. Strand only; doubles may ignore it.
  virtual void SetMessageDeadline(std::chrono::milliseconds limit) { (void)limit; }

  // Writes one text message. If it has not finished within deadline, the connection is closed
  // and the write fails. data must stay alive until the write completes.
  virtual boost::asio::awaitable<Status> WriteText(std::string_view data,
                                                   std::chrono::milliseconds deadline) = 0;

  // Says that no write follows for a while (a writer that has gone idle), so that nothing is
  // left waiting for the last write's deadline. Strand only; a hint, which doubles may ignore.
  virtual void WritesPaused() {}

  // Closes the TCP connection at once, without a close frame. Idempotent, any thread.
  virtual void Close() = 0;

  // Sends a close frame with code and reason (at most 123 bytes), after the write in flight, if
  // any; waits for the peer's answer at most deadline, then closes the TCP connection as Close()
  // does. Strand only; a Read in flight then fails. Test doubles that have no close frames just
  // Close().
  virtual boost::asio::awaitable<void> CloseWith(uint16_t code, std::chrono::milliseconds deadline,
                                                 std::string_view reason = {}) {
    (void)code;
    (void)deadline;
    (void)reason;
    Close();
    co_return;
  }
};

}  // namespace velk::http
