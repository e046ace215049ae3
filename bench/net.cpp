/*
 * Opens the benchmark's connections and moves messages over them, on the pool's threads. DialWS
 * and DialHTTP both start with Connect, then wrap the socket in a client whose operations run on
 * the dialling coroutine's executor. Network errors come back as values in a Result or Status
 * rather than as exceptions. The pool must outlive the clients, because their sockets belong to
 * its io_context.
 */
#include "bench/net.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velk::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, which is why the calls below unpack [ec, ...].
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The longest one HTTP request may take before the benchmark gives up on it.
constexpr auto httpTimeout = std::chrono::seconds(60);
constexpr size_t readBufferBytes = 256 << 10;

// work_ exists before the threads start and keeps run() from returning while no connection has
// anything to do.
Pool::Pool(unsigned threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

asio::any_io_executor Pool::Strand() {
  return asio::make_strand(
      asio::prefer(io_.get_executor(), asio::execution::relationship.continuation));
}

// stop() makes run() return even with operations pending, so the joins do not wait for open
// connections. Must not run on a pool thread, which would then join itself.
Pool::~Pool() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    t.join();
}

namespace {

asio::awaitable<Result<tcp::socket>> Connect(const Endpoint& ep) {
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, tuple_awaitable);
  if (rec) co_return Fail(Error("resolve: " + rec.message()));
  auto [cec, where] = co_await asio::async_connect(socket, results, tuple_awaitable);
  if (cec) co_return Fail(Error("connect: " + cec.message()));
  // Turns off Nagle's algorithm, which could hold back a small message until earlier data is
  // acknowledged and so distort the latencies.
  socket.set_option(tcp::no_delay(true));
  co_return std::move(socket);
}

class BeastWsClient final : public WsClient, public std::enable_shared_from_this<BeastWsClient> {
 public:
  // Each Write leaves as one text frame, whatever its length. The read limit is 64 << 20 bytes, 64
  // MiB; a longer message makes Read fail.
  explicit BeastWsClient(tcp::socket s) : ws_(std::move(s)) {
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.read_message_max(64 << 20);
  }
  websocket::stream<tcp::socket>& stream() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  asio::awaitable<Status> Read(std::string& into) override {
    // Clearing keeps the allocated memory, so later messages of similar size need no new buffer.
    // The buffer is contiguous, which lets a single assign copy the message out.
    buf_.clear();
    auto [ec, n] = co_await ws_.async_read(buf_, tuple_awaitable);
    if (ec) co_return Fail(Error(ec.message()));
    auto data = buf_.cdata();
    into.assign(static_cast<const char*>(data.data()), data.size());
    co_return Status{};
  }

  asio::awaitable<Status> Write(std::string_view text) override {
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(text.data(), text.size()), tuple_awaitable);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Status{};
  }

  // Goes to the TCP socket beneath the WebSocket layer, which adds no header or mask. The bytes
  // must therefore be whole client frames, and the handshake must be complete.
  asio::awaitable<Status> WriteFrames(std::string_view frames) override {
    auto [ec, n] = co_await asio::async_write(
        ws_.next_layer(), asio::buffer(frames.data(), frames.size()), tuple_awaitable);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Status{};
  }

  // Completes when the ping is written, not when it is answered.
  asio::awaitable<Status> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, tuple_awaitable);
    if (ec) co_return Fail(Error(ec.message()));
    co_return Status{};
  }

  void OnPong(std::function<void()> onPong) override {
    // The callback also sees pings and close frames, hence the test of the kind.
    ws_.control_callback([f = std::move(onPong)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) f();
    });
  }

  // Skips the WebSocket closing handshake. A pending Read ends with an error, and errors from a
  // socket already closed are ignored.
  void Close() override {
    // The owner may let go of the client before the close has run on its strand.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      self->ws_.next_layer().close(ec);
    });
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

class BeastHttpClient final : public HttpClient {
 public:
  BeastHttpClient(tcp::socket s, Endpoint ep) : stream_(std::move(s)), ep_(std::move(ep)) {
    // Beast reads at most the buffer's free room at a time (512 bytes when it starts empty):
    // a page of history is megabytes.
    buf_.reserve(readBufferBytes);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  asio::awaitable<Result<Reply>> Get(std::string target) override {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, ep_.host + ":" + ep_.port);
    req.set(bhttp::field::authorization, "Bearer " + ep_.token);
    // One deadline for the write and the read together; it is lifted once the reply is complete,
    // so that it does not run on between requests.
    stream_.expires_after(httpTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream_, req, tuple_awaitable);
    if (wec) co_return Fail(Error("write: " + wec.message()));
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the limit to 1 GiB, because Beast's default for a response is far smaller than a
    // large page may need.
    parser.body_limit(1u << 30);
    auto [rec, rn] = co_await bhttp::async_read(stream_, buf_, parser, tuple_awaitable);
    if (rec) co_return Fail(Error("read: " + rec.message()));
    stream_.expires_never();
    auto res = parser.release();
    // The status is passed on unjudged: a 404 is a Reply, not an error, so the caller has to check
    // it.
    co_return Reply{static_cast<int>(res.result_int()), std::move(res.body())};
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  Endpoint ep_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsClient>>> DialWS(Endpoint ep, std::string target) {
  auto socket = co_await Connect(ep);
  if (!socket) co_return Fail(socket.error());
  auto ws = std::make_shared<BeastWsClient>(std::move(*socket));
  auto [ec] =
      co_await ws->stream().async_handshake(ep.host + ":" + ep.port, target, tuple_awaitable);
  if (ec) co_return Fail(Error("handshake: " + ec.message()));
  co_return std::shared_ptr<WsClient>(std::move(ws));
}

asio::awaitable<Result<std::shared_ptr<HttpClient>>> DialHTTP(Endpoint ep) {
  auto socket = co_await Connect(ep);
  if (!socket) co_return Fail(socket.error());
  co_return std::shared_ptr<HttpClient>(
      std::make_shared<BeastHttpClient>(std::move(*socket), std::move(ep)));
}

}  // namespace velk::bench
