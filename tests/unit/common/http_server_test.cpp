// Replies whose body is several parts or is made while it is sent, read off a real socket.
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "common/http.h"

namespace velk::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A source that gives the parts in turn, then a failure when fail is set, else the end.
ResponseWriter::BodySource Parts(std::vector<std::string> parts, bool fail) {
  // next lives in the closure, so the lambda must be mutable: each call starts a new coroutine
  // that goes on from the index the last one left. Parts({"bb", "ccc"}, true) gives "bb", then
  // "ccc", then the failure.
  return [parts = std::move(parts), fail,
          next = size_t(0)]() mutable -> awaitable<Result<std::string>> {
    if (next < parts.size()) co_return parts[next++];
    if (fail) co_return Fail(Error("the store went away"));
    // The empty string is what marks the end, so an empty entry among the parts would end the
    // stream early.
    co_return std::string();
  };
}

// Sends the requests on one connection to port and reads until the server closes it, or until a
// receive waits longer than a generous limit.
std::string Exchange(uint16_t port, std::string_view requests) {
  // The context is never run: each call on the socket below is a synchronous one.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(s, asio::buffer(requests));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  // The reason for the end is not looked at: a close and a reset both give 0 bytes and leave the
  // loop, so a test judges only by the text that came before.
  while (size_t n = s.read_some(asio::buffer(buf), ec))
    got.append(buf, n);
  return got;
}

// Each test gets its own server, with a handler that picks the shape of the reply by the request's
// target. Two threads run the one context.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(io_, [](ResponseWriter& w, Request& r) -> awaitable<void> {
      if (r.target == "/parts") {
        // The sniffer must see "<p>" although no part holds it whole.
        w.WriteOwned("<");
        // The three parts hold 1 + 7 + 6 = 14 bytes, the Content-Length the cases expect.
        w.WriteOwned("p>hello");
        w.Write(" world");
      } else if (r.target == "/stream" || r.target == "/broken") {
        // Set by hand, so the cases expect it as it stands; the sniffed types in the other replies
        // carry a charset.
        w.header().Set("Content-Type", "text/plain");
        // Written before the stream starts, this byte comes out as a chunk of its own, ahead of
        // "bb" and "ccc". An HTTP/1.0 client gets all three joined, 1 + 2 + 3 = 6 bytes.
        w.WriteOwned("a");
        w.Stream(Parts({"bb", "ccc"}, r.target == "/broken"));
      } else if (r.path == "/parts-in" || r.path == "/first-part") {
        // The body read as it arrives, within a limit of 8 bytes: what came, or why not.
        std::string got;
        while (true) {
          // The limit holds for the body as a whole, not for each part: chunks of 3 and 5 bytes
          // pass, while 3 and then 6 make 9 and fail at the second.
          auto part = co_await r.ReadBodyPart(8);
          if (!part) {
            // The refusal goes out as the body of an ordinary 200 reply, so that the cases can
            // compare its text.
            w.Write(part.error().message());
            co_return;
          }
          // An empty part is the end of the body. /first-part stops after one part whatever it
          // holds, which leaves the rest of the request unread.
          if (part->empty() || r.path == "/first-part") {
            got += *part;
            break;
          }
          got += *part;
        }
        w.Write("got " + got);
      }
      co_return;
    });
    // Port 0 lets the system pick a free port, which Exchange then asks the server for.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    server_->Serve();
    // The threads start after Serve because run() returns at once on a context without work, and
    // no work guard holds this one.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Shutdown comes while the threads still run the context; only then does stop() make run()
    // return, so that the joins can end.
    ASSERT_TRUE(server_->Shutdown(std::chrono::seconds(10)));
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  std::string Exchange(std::string_view requests) {
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return http::Exchange(server_->Port(), requests);
  }

  // Declared before server_ and so destroyed after it, since the server is built on this context.
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

// The replies with their Date lines taken out.
std::string WithoutDates(std::string s) {
  // The + 2 takes the line's own "\r\n" along. With "Date: x\r\n" at 10, the line end is found at
  // 17 and 17 + 2 - 10 = 9 characters go. The search starts anew each time, so the Date lines of
  // several replies on one connection all go.
  for (size_t at; (at = s.find("Date: ")) != std::string::npos;)
    s.erase(at, s.find("\r\n", at) + 2 - at);
  return s;
}

// Replies are compared whole, so the order of the header lines counts too. Once a chunked reply
// has begun its status can't be taken back: the missing "0\r\n\r\n" and the close are the only
// signs of failure. The HTTP/1.0 reply is held back until its length is known, so there a failure
// can still become a 500.
TEST_F(HttpServerTest, PartsAndStreamsKeepTheirFraming) {
  struct Case {
    std::string_view name, request, reply;
  } cases[] = {
      {"parts go out after one header with their whole length",
       "GET /parts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n<p>hello world"},
      {"a stream is chunked, and the connection serves the next request",
       "GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /parts HTTP/1.1\r\nHost: x\r\nConnection: "
       "close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n0\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n<p>hello world"},
      {"an HTTP/1.0 client, which knows no chunks, gets the stream whole",
       "GET /stream HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
       "6\r\n\r\nabbccc"},
      {"HEAD has the header of a stream and no body",
       "HEAD /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n"},
      {"a stream that fails ends without its last chunk, and nothing follows",
       "GET /broken HTTP/1.1\r\nHost: x\r\n\r\nGET /parts HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n"},
      {"a stream that fails before an HTTP/1.0 reply began is answered 500",
       "GET /broken HTTP/1.0\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 25\r\n\r\n500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // Exchange reads until the server closes, so each case must lead to a close: by "Connection:
    // close", by HTTP/1.0 or by a failed stream.
    EXPECT_EQ(WithoutDates(Exchange(c.request)), c.reply) << c.name;
  }
}

// The handler's limit is 8 bytes, and the cases lie on both sides of it: 5 and 3 + 5 pass, 9 and 3
// + 6 don't. The last request never sends its closing chunk, so a server that waited for the rest
// of the body before replying would hang there.
TEST_F(HttpServerTest, BodiesReadAsTheyArrive) {
  struct Case {
    std::string_view name, request, reply;
  } cases[] = {
      {"a body with its length, and the connection serves the next request",
       "POST /parts-in HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
       "GET /parts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\n"
       "got abcde"
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n"
       "Connection: close\r\n\r\n<p>hello world"},
      {"a chunked body up to the limit",
       "POST /parts-in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
       "close\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\ngot abcdefgh"},
      {"a length over the limit is refused before its first byte, and the connection closed",
       "POST /parts-in HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabcdefghi"
       "GET /parts HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n"
       "Connection: close\r\n\r\nhttp: request body too large"},
      {"a chunked body that grows over the limit fails there",
       "POST /parts-in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n6\r\ndefghi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n"
       "Connection: close\r\n\r\nhttp: request body too large"},
      {"a body read in part closes the connection after the reply",
       "POST /first-part HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\ngot abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutDates(Exchange(c.request)), c.reply) << c.name;
  }
}

// With several contexts, each connection is served on the next context in turn, by that
// context's own thread, for all of its requests.
TEST(HttpServerContexts, ConnectionsAreDealtOutInTurn) {
  // b outlives a: an accept that a still holds at the end owns a socket of b's.
  asio::io_context b;
  asio::io_context a;
  // The position in this list is what the handler replies with: 0 for a, 1 for b.
  std::vector<asio::io_context*> contexts{&a, &b};
  Server server(contexts, [&](ResponseWriter& w, Request&) -> awaitable<void> {
    std::string which = "none";
    for (size_t i = 0; i < contexts.size(); ++i) {
      // True only on a thread that is inside run() of that very context, which ties the reply to
      // the thread that served it.
      if (contexts[i]->get_executor().running_in_this_thread()) which = std::to_string(i);
    }
    w.Write(which);
    co_return;
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Serve();
  // The guards keep run() from returning while a context has nothing to do, as b has until the
  // second connection comes.
  auto workA = asio::make_work_guard(a), workB = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });

  std::vector<std::string> served;
  for (int conn = 0; conn < 3; ++conn) {
    std::string got = Exchange(server.Port(),
                               "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The body of each reply is its last line, the second ends the text.
    auto first = got.find("\r\n\r\n"), second = got.rfind("\r\n\r\n");
    // Equal positions mean that fewer than two header ends were found, so the second reply is
    // missing.
    ASSERT_NE(first, second) << got;
    // One digit from each reply: "00" says that both requests of the connection ran on context 0.
    served.push_back(got.substr(first + 4, 1) + got.substr(second + 4));
  }
  // Three connections on two contexts show the turn going round: the third is back on the first
  // context.
  EXPECT_EQ(served, (std::vector<std::string>{"00", "11", "00"}));

  ASSERT_TRUE(server.Shutdown(std::chrono::seconds(10)));
  // Needed in spite of the shutdown, as the work guards would keep both run() calls going and the
  // joins waiting.
  a.stop();
  b.stop();
  ta.join();
  tb.join();
}

}  // namespace
}  // namespace velk::http
