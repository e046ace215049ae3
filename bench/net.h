// The benchmark's client side: a thread pool of its own, WebSocket clients and a keep-alive HTTP
// client, all on Boost.Beast (net.cpp is the only file that instantiates Beast).
//
// Every connection lives on the strand of the coroutine that dialled it; call Read and Write from
// coroutines running on executor(), with at most one Read and one Write in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.h"

namespace velk::bench {

// The client's own threads, so the load generator competes with the daemon only for CPU.
class Pool {
 public:
  explicit Pool(unsigned threads);
  ~Pool();
  boost::asio::io_context& io() { return io_; }
  // A strand for one connection. Work it queues for itself while it runs (Beast completes an
  // operation that needs no I/O by posting it) goes on the same thread as a continuation, rather
  // than waking another thread for every message.
  boost::asio::any_io_executor Strand();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct Endpoint {
  std::string host = "127.0.0.1";
  std::string port;
  std::string token;
};

class WsClient {
 public:
  virtual ~WsClient() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  // The next whole message, into `into` (its old content replaced).
  virtual boost::asio::awaitable<Status> Read(std::string& into) = 0;
  // One text message; text must stay alive until the write completes.
  virtual boost::asio::awaitable<Status> Write(std::string_view text) = 0;
  // Ready-made client frames (AppendClientFrame), written to the socket as they are. Not to be
  // mixed with Write in flight.
  virtual boost::asio::awaitable<Status> WriteFrames(std::string_view frames) = 0;
  // A WebSocket ping. The peer answers it in order, after the messages sent before it, so its
  // pong (reported to onPong during a Read) says that those have been read.
  virtual boost::asio::awaitable<Status> Ping() = 0;
  // Called on the connection's strand for each pong; set before the first Read.
  virtual void OnPong(std::function<void()> onPong) = 0;
  // Closes the TCP connection at once. Any thread.
  virtual void Close() = 0;
};

// Opens a WebSocket to target (path and query). The connection lives on the calling coroutine's
// executor: spawn that coroutine on a strand of its own.
boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> DialWS(Endpoint ep, std::string target);

// One keep-alive HTTP/1.1 connection that sends GET requests with the bearer token.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  struct Reply {
    int status = 0;
    std::string body;
  };
  virtual boost::asio::awaitable<Result<Reply>> Get(std::string target) = 0;
};
// The same for an HTTP connection.
boost::asio::awaitable<Result<std::shared_ptr<HttpClient>>> DialHTTP(Endpoint ep);

}  // namespace velk::bench
