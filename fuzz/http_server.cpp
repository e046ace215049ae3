// The HTTP server from bytes: a real http::Server on a loopback port, behind a route table of
// the daemon's shape (a WebSocket upgrade that echoes one message, an API subtree that reads the
// body, the built-in web UI with its ranges and conditions), the input sent as one client's
// bytes and then the end of its stream. Properties: no exception reaches a last guard (Beast's
// std::length_error for a long field did, and ended the daemon); every answer is an HTTP/1.1
// status line; the connection ends; and afterwards a fresh client is served.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "api/router.h"
#include "api/webfiles.h"
#include "common/guard.h"
#include "common/http.h"
#include "common/websocket.h"
#include "fuzz/fuzz.h"

using namespace velk;
namespace asio = boost::asio;

namespace {

constexpr int clientTimeoutSeconds = 10;  // a server that holds on longer has hung

struct Env {
  asio::io_context io;
  detail::Mux mux;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;

  Env() {
    mux.Handle("GET /agent/ws",
               [](http::ResponseWriter&, http::Request& r) -> http::awaitable<void> {
                 auto ws = co_await r.UpgradeWebSocket({});
                 if (!ws) co_return;
                 ws->SetReadLimit(1 << 16);
                 auto msg = co_await ws->Read();
                 if (msg) (void)co_await ws->WriteText(msg->data, std::chrono::seconds(2));
                 ws->Close();
               });
    mux.Handle("/api/", [](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
      auto body = co_await r.ReadBody(1 << 16);
      if (!body) {
        http::TextError(w, body.error().message(), 400);
        co_return;
      }
      w.header().Set("Content-Type", "application/json");
      w.Write(fmt::format("{{\"bytes\":{}}}\n", body->size()));
    });
    auto tree = std::make_shared<const detail::WebTree>(detail::embeddedWebFiles());
    mux.Handle("/", [tree](http::ResponseWriter& w, http::Request& r) -> http::awaitable<void> {
      co_await detail::serveBuiltin(w, r, tree);
    });
    http::ServerOptions opt;
    opt.readHeaderTimeout = std::chrono::seconds(2);
    opt.idleTimeout = opt.readTimeout = opt.writeTimeout = std::chrono::seconds(2);
    server = std::make_unique<http::Server>(io, mux.AsHandler(), opt);
    if (auto st = server->Listen("127.0.0.1:0"); !st) fuzz::Fail("listen", st.error().message());
    port = server->Port();
    server->Serve();
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        auto work = asio::make_work_guard(io);
        RunGuardedLoop(io, "fuzz io");
      }).detach();
    }
  }
};

// Sends data on a fresh connection, ends the stream and returns everything the server sent
// until it closed.
std::string Exchange(uint16_t port, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fuzz::Fail("socket");
  timeval tv{clientTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fuzz::Fail("connect to the server");
  }
  // The server may answer and close before taking everything: a short send is fine.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) fuzz::Fail("the server stopped reading");
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) fuzz::Fail("the connection never ended");
      break;  // reset: the server closed with input unread
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env* env = new Env;  // its threads run until the process exits
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string got = Exchange(env->port, in);
  fuzz::Check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "),
              "every answer begins with a status line", got.substr(0, 200));
  fuzz::Check(GuardedFailures() == 0, "no exception reaches a last guard");
  std::string probe = Exchange(env->port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  fuzz::Check(probe.starts_with("HTTP/1.1 200 "), "a fresh client is served afterwards",
              probe.substr(0, 200));
  return 0;
}
