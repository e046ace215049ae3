/*
 * Carries whole messages between agent and daemon over a WebSocket on plain TCP, with I/O errors
 * returned as values instead of thrown. Connect has to succeed before Read and Write are of use;
 * it runs the look-up, the TCP connect and the handshake in turn on one stream. Cancel shares that
 * stream and a flag with the others, so it ends a Connect at whichever stage it has reached.
 */
#include "agent/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velk::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

struct WsClient::Impl {
  explicit Impl(asio::any_io_executor ex) : resolver(ex), ws(ex) {}
  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  bool cancelled = false;
};

WsClient::WsClient(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
WsClient::~WsClient() = default;

asio::awaitable<Status> WsClient::Connect(const Endpoint& ep, std::string token) {
  auto& s = *impl_;
  // The look-up is bounded by the resolver's own time-outs (resolv.conf), not by ours: a
  // getaddrinfo call under way cannot be interrupted.
  auto [rerr, results] = co_await s.resolver.async_resolve(ep.Host, ep.Port, tupled);
  // Cancel may have run during the look-up, when there was no open socket to close. Without this
  // check async_connect would open a fresh one after the cancellation.
  if (s.cancelled) co_return Failf("connect: cancelled");
  auto deadline = std::chrono::steady_clock::now() + connectTimeout;
  if (rerr) co_return Failf("resolve {}: {}", ep.Host, rerr.message());

  auto& tcpStream = beast::get_lowest_layer(s.ws);
  tcpStream.expires_at(deadline);
  auto [cerr, endpoint] = co_await tcpStream.async_connect(results, tupled);
  if (cerr) co_return Failf("connect {}:{}: {}", ep.Host, ep.Port, cerr.message());
  (void)endpoint;
  // From here on the WebSocket's own timeouts apply.
  tcpStream.expires_never();

  // The handshake gets what the TCP connect left over, cut to whole seconds: 3.4 s spent leaves 6
  // s. After 9.5 s the cut gives 0, so the floor of 1 s still lets the handshake try.
  auto left =
      std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  s.ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = std::max(left, std::chrono::seconds(1)),
      .idle_timeout = idleTimeout,
      .keep_alive_pings = true,
  });
  s.ws.set_option(
      websocket::stream_base::decorator([token = std::move(token)](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
        req.set(beast::http::field::user_agent, "velk-agent");
      }));
  s.ws.read_message_max(maxIncomingBytes);
  // Declared out here because the status of a declined upgrade is read from it after the handshake
  // has failed.
  websocket::response_type res;
  auto [herr] = co_await s.ws.async_handshake(res, ep.HostHeader, ep.Target, tupled);
  if (herr == websocket::error::upgrade_declined) {
    co_return Failf("handshake: HTTP {} {}", res.result_int(), std::string(res.reason()));
  }
  if (herr) co_return Failf("handshake: {}", herr.message());
  s.ws.text(true);
  co_return Status{};
}

asio::awaitable<Result<std::string>> WsClient::Read() {
  beast::flat_buffer buf;
  auto [err, n] = co_await impl_->ws.async_read(buf, tupled);
  (void)n;
  if (err) co_return Failf("read: {}", err.message());
  co_return beast::buffers_to_string(buf.data());
}

asio::awaitable<Status> WsClient::Write(const std::string& text) {
  auto [err, n] = co_await impl_->ws.async_write(asio::buffer(text), tupled);
  (void)n;
  if (err) co_return Failf("write: {}", err.message());
  co_return Status{};
}

asio::awaitable<void> WsClient::Close() {
  // After Cancel, or without an open connection, there is nobody to send a close frame to.
  if (impl_->cancelled || !impl_->ws.is_open()) co_return;
  auto [err] = co_await impl_->ws.async_close(websocket::close_code::normal, tupled);
  (void)err;  // the daemon may already have gone; closing is best effort
}

void WsClient::Cancel() {
  auto& s = *impl_;
  // The flag is for a Connect still in its look-up; pending socket operations fail through the
  // close below.
  s.cancelled = true;
  s.resolver.cancel();
  beast::get_lowest_layer(s.ws).close();
}

}  // namespace velk::agent
