// The WebSocket connection on Boost.Beast: the only file that instantiates Beast's WebSocket
// templates.
#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/websocket.h"
#include "common/websocket_accept.h"

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The socket of an upgraded connection with the bytes the HTTP layer read past the handshake
// request in front of it: a client may send its first frames in the same packet as the request,
// and they belong to the WebSocket. They are handed out first, then freed; reads go to the
// socket from then on.
class handedOverSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  handedOverSocket(tcp::socket socket, std::string early)
      : socket_(std::move(socket)), early_(std::move(early)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto initiate = [this](auto handler, const MutableBuffers& buffers) {
      if (early_.empty()) {
        socket_.async_read_some(buffers, std::move(handler));
        return;
      }
      size_t n = asio::buffer_copy(buffers, asio::buffer(early_) + taken_);
      taken_ += n;
      if (taken_ == early_.size()) {
        std::string().swap(early_);
        taken_ = 0;
      }
      // Completed through the executor, as a read of the socket would be: never inline.
      asio::post(socket_.get_executor(),
                 beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
    };
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(std::move(initiate), token,
                                                                        buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  std::string early_;  // bytes read with the handshake request, not yet handed out
  size_t taken_ = 0;   // of early_, handed out
};

// The closing handshake's end, found by Beast through this: the socket's own.
template <class TeardownHandler>
void async_teardown(beast::role_type role, handedOverSocket& s, TeardownHandler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(tcp::socket socket, std::string early, const WebSocketOptions& options)
      : ws_(std::move(socket), std::move(early)),
        timer_(ws_.get_executor()),
        messageTimer_(ws_.get_executor()) {
    ws_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
    ws_.write_buffer_bytes(std::max<size_t>(options.writeBufferSize, 8));
    ws_.auto_fragment(false);
    ws_.text(true);
    readBufferSize_ = options.readBufferSize;
  }

  websocket::stream<handedOverSocket>& stream() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  void SetReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }

  void SetMessageDeadline(std::chrono::milliseconds limit) override { messageLimit_ = limit; }

  asio::awaitable<Status> WaitForMessage() override {
    if (begun_ || !ws_.is_message_done()) co_return Status{};
    auto [ec, n] = co_await ws_.async_read_some(asio::mutable_buffer(&noRoom_, 0), tuple_awaitable);
    if (ec) {
      doClose();
      co_return Fail(Error(ec.message()));
    }
    // An empty message ends within that read: the next Read must still return it.
    begun_ = true;
    emptyDone_ = ws_.is_message_done();
    if (!emptyDone_ && messageLimit_.count() > 0) {
      messageDeadline_ = clock::now() + messageLimit_;
      armMessageDeadline();
    }
    co_return Status{};
  }

  asio::awaitable<Result<Message>> Read() override {
    if (std::exchange(begun_, false) && std::exchange(emptyDone_, false)) {
      co_return Message{std::string(), ws_.got_binary()};
    }
    if (readBufferSize_ == 0 && ws_.is_message_done()) {
      // Wait for the next message with no buffer of ours: a read into no room ends once its first
      // frame has begun (pings and a close are handled on the way), so that a connection that
      // only waits holds nothing but the stream's own small read buffer.
      // (Room of no size at a real address: Beast's UTF-8 check does arithmetic on it.)
      auto [ec, n] =
          co_await ws_.async_read_some(asio::mutable_buffer(&noRoom_, 0), tuple_awaitable);
      if (ec) {
        doClose();
        co_return Fail(Error(ec.message()));
      }
      if (ws_.is_message_done()) co_return Message{std::string(), ws_.got_binary()};
    }
    beast::flat_buffer buf;
    buf.reserve(readBufferSize_);
    auto [ec, n] = co_await ws_.async_read(buf, tuple_awaitable);
    messageDeadline_ = noDeadline;
    if (ec) {
      doClose();
      if (messageTimedOut_) {
        co_return Failf("a message took longer than {} ms to arrive", messageLimit_.count());
      }
      co_return Fail(Error(ec.message()));
    }
    co_return Message{beast::buffers_to_string(buf.data()), ws_.got_binary()};
  }

  asio::awaitable<Status> WriteText(std::string_view data,
                                    std::chrono::milliseconds deadline) override {
    if (closed_) co_return Fail(Error("use of closed network connection"));
    writeDeadline_ = clock::now() + deadline;
    armDeadline();
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    writeDeadline_ = noDeadline;
    if (ec) {
      doClose();
      co_return Fail(Error(ec.message()));
    }
    co_return Status{};
  }

  void WritesPaused() override {
    if (writeDeadline_ != noDeadline || armedFor_ == noDeadline) return;
    armedFor_ = noDeadline;
    timer_.cancel();
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->doClose(); });
  }

  asio::awaitable<void> CloseWith(uint16_t code, std::chrono::milliseconds deadline,
                                  std::string_view reason) override {
    if (closed_) co_return;
    auto self = shared_from_this();
    // A peer that never answers the close frame is cut off at the deadline.
    asio::steady_timer limit(ws_.get_executor());
    limit.expires_after(deadline);
    limit.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->doClose();
    });
    websocket::close_reason why(static_cast<websocket::close_code>(code));
    // A close frame's payload is at most 125 bytes, two of them the code.
    why.reason = std::string(reason.substr(0, 123));
    co_await ws_.async_close(why, tuple_awaitable);
    limit.cancel();
    doClose();
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr clock::time_point noDeadline = clock::time_point::max();

  // The deadline timer is not set and cancelled around every write: a busy browser writes
  // hundreds of times a second, and each timer operation takes the reactor's one lock. It is
  // armed when a write has a deadline earlier than the one it waits for, and when it fires it
  // closes the connection only if the write in flight has passed its own deadline; otherwise
  // it waits again for that one, or, with no write in flight, stays unarmed. A writer that goes
  // idle says so (WritesPaused), which stops the wait at once. Strand only.
  void armDeadline() {
    if (closed_ || armedFor_ <= writeDeadline_) return;
    armedFor_ = writeDeadline_;
    timer_.expires_at(armedFor_);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // armed again for an earlier deadline, or closed
      if (auto self = weak.lock()) self->deadlineReached();
    });
  }
  void deadlineReached() {
    armedFor_ = noDeadline;
    if (closed_ || writeDeadline_ == noDeadline) return;
    if (clock::now() >= writeDeadline_) {
      doClose();
      return;
    }
    armDeadline();
  }

  // The message deadline's timer, as lazy as the write deadline's: armed once for the message
  // being read, and when it fires, either that message is late (the connection closes) or a
  // later one is being read, whose deadline it waits for in turn; with none, it stays unarmed.
  // A stream of messages costs one timer wait per limit, not one per message. Strand only.
  void armMessageDeadline() {
    if (closed_ || messageTimerArmed_) return;
    messageTimerArmed_ = true;
    messageTimer_.expires_at(messageDeadline_);
    messageTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // closed
      if (auto self = weak.lock()) self->messageDeadlineReached();
    });
  }
  void messageDeadlineReached() {
    messageTimerArmed_ = false;
    if (closed_ || messageDeadline_ == noDeadline) return;
    if (clock::now() >= messageDeadline_) {
      messageTimedOut_ = true;
      doClose();
      return;
    }
    armMessageDeadline();
  }

  void doClose() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
    timer_.cancel();
    messageTimer_.cancel();
  }

  websocket::stream<handedOverSocket> ws_;
  asio::steady_timer timer_;                        // the write deadline's (armDeadline)
  clock::time_point writeDeadline_ = noDeadline;    // of the write in flight
  clock::time_point armedFor_ = noDeadline;         // what timer_ waits for
  asio::steady_timer messageTimer_;                 // the message deadline's (armMessageDeadline)
  std::chrono::milliseconds messageLimit_{0};       // 0: none
  clock::time_point messageDeadline_ = noDeadline;  // of the message being read
  bool messageTimerArmed_ = false;
  bool messageTimedOut_ = false;
  size_t readBufferSize_ = 4096;
  char noRoom_ = 0;         // where Read waits for a message, reading none of it
  bool begun_ = false;      // WaitForMessage saw the next message begin
  bool emptyDone_ = false;  // and it was an empty message, already read to its end
  bool closed_ = false;     // strand only
};

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(
    tcp::socket socket, std::string early, const bhttp::request<bhttp::string_body>& request,
    const WebSocketOptions& options) {
  auto ws = std::make_shared<BeastWebSocket>(std::move(socket), std::move(early), options);
  auto [ec] = co_await ws->stream().async_accept(request, tuple_awaitable);
  if (ec) {
    ws->Close();
    co_return nullptr;
  }
  co_return ws;
}

}  // namespace velk::http
