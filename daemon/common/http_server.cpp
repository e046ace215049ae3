// The HTTP server on Boost.Beast: the connection, listen, accept and shutdown. This file and
// websocket.cpp alone instantiate Beast's HTTP templates, so the rest of the daemon builds fast.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/blocking.h"
#include "common/guard.h"
#include "common/http.h"
#include "common/http_rules.h"
#include "common/log.h"
#include "common/text.h"
#include "common/websocket.h"
#include "common/websocket_accept.h"

namespace velk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The bytes of a body held in parts.
uint64_t partBytes(const std::vector<std::string>& parts) {
  uint64_t n = 0;
  for (const auto& part : parts)
    n += part.size();
  return n;
}

// Most a handler's unread body is drained so the connection can carry the next request.
constexpr uint64_t maxPostHandlerReadBytes = 256 << 10;
// Size of the chunks a file body is read and sent in.
constexpr size_t fileChunkBytes = 64 << 10;
// What a connection may buffer beyond maxHeaderBytes: one read's worth (Beast reads at most
// 64 KiB at a time). The buffer's cap is what bounds a chunked body's trailer, which Beast's
// header limit does not cover.
constexpr size_t readSlackBytes = 68 << 10;
// How long a connection refused for want of room may take to read its 503.
constexpr std::chrono::seconds refuseLinger{1};
// Bytes per read while a refused connection's request is read away.
constexpr size_t refuseDrainBytes = 4096;
// The pause after a failed accept (out of descriptors, say), doubled from the first to the most
// while accepts keep failing, so that the loop waits for room instead of spinning.
constexpr std::chrono::milliseconds acceptBackoffFirst{5};
constexpr std::chrono::milliseconds acceptBackoffMost{1000};

// ---------------------------------------------------------------------------------------------
// Server state and connections

// A connection's strand. When a handler queues more work on the strand while it runs (Beast
// completes a message already buffered by posting it), the strand goes on as a continuation:
// on the same thread, next, instead of waking another I/O thread on another CPU for each such
// step. Work still spreads over the threads: a thread that takes work from a queue with more
// in it wakes another.
auto connectionStrand(asio::io_context& io) {
  return asio::make_strand(
      asio::prefer(io.get_executor(), asio::execution::relationship.continuation));
}

// A connection's place in the server's table: New (accepted, no byte of a request yet), Idle
// (between requests), Active (a request in progress); Gone when it is closed or upgraded.
enum class Phase { New, Idle, Active, Gone };

// Beast's request parser with a budget for the header fields: each field's name and value at
// most maxHeaderFieldBytes, all fields (with a chunked body's trailer fields) at most the
// connection's header limit. Beast itself would throw std::length_error from inside a read for a
// field over 65,533 bytes, and counts no limit for trailers.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  explicit RequestParser(size_t fieldBytes) : left_(fieldBytes) {}

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    size_t cost = nameString.size() + value.size() + 4;  // ": " and CRLF
    if (nameString.size() > maxHeaderFieldBytes || value.size() > maxHeaderFieldBytes ||
        cost > left_) {
      ec = bhttp::error::header_limit;
      return;
    }
    left_ -= cost;
    get().insert(name, nameString, value);
  }

  size_t left_;
};

static bool HeaderTooLarge(const beast::error_code& ec) {
  return ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
}

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(std::vector<asio::io_context*> ios, Handler handler, ServerOptions options)
      : ios(std::move(ios)),
        handler(std::move(handler)),
        options(options),
        acceptor(asio::make_strand(*this->ios.front())) {}

  struct Entry {
    std::weak_ptr<Connection> conn;  // empty while the connection is being destroyed
    Phase phase = Phase::New;
    std::chrono::steady_clock::time_point since;  // when it entered its phase
    bool evicted = false;                         // asked to close to make room; no longer counted
  };

  const std::vector<asio::io_context*> ios;  // the connections' contexts, dealt out in turn
  size_t nextIo = 0;                         // the accept loop's, on the acceptor's strand
  Handler handler;
  ServerOptions options;
  tcp::acceptor acceptor;

  std::mutex mu;  // guards conns, counted, shuttingDown
  std::condition_variable changed;
  std::map<Connection*, Entry> conns;
  size_t counted = 0;  // entries not evicted
  bool shuttingDown = false;

  // Records a connection's phase; false when the server is shutting down and an idle
  // connection should close instead of waiting for another request.
  bool SetPhase(Connection* c, Phase p) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (p == Phase::Gone) {
      if (it != conns.end()) {
        if (!it->second.evicted) --counted;
        conns.erase(it);
      }
      changed.notify_all();
      return true;
    }
    if (it == conns.end()) return false;
    it->second.phase = p;
    it->second.since = std::chrono::steady_clock::now();
    if (p != Phase::Active) changed.notify_all();
    return !(shuttingDown && p != Phase::Active);
  }

  // Takes a new connection into the table. At the limit, the connection idle longest is asked
  // to close to make room; false when every connection is busy with a request.
  bool Admit(const std::shared_ptr<Connection>& c);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> server, tcp::socket socket)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        buffer_(server_->options.maxHeaderBytes + readSlackBytes) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  // Also when the last guard dropped the coroutine that ran it (common/guard.h).
  ~Connection() { server_->SetPhase(this, Phase::Gone); }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Answers a connection the server has no room for with 503 and closes it. Its request is
  // read away first, for a second at most, so that closing does not reset the connection
  // before the client has read the answer.
  asio::awaitable<void> Refuse() {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
    stream_.expires_after(refuseLinger);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(busy), tuple_awaitable);
    beast::error_code ignored;
    if (!ec) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      char sink[refuseDrainBytes];
      while (!ec) {
        std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(sink), tuple_awaitable);
      }
    }
    stream_.socket().close(ignored);
  }

  // Closes the connection if it is waiting for a request (shutdown, or room for a newcomer).
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_ && !self->hijacked_) {
        beast::error_code ec;
        self->stream_.socket().close(ec);
      }
    });
  }

  asio::awaitable<void> Run() {
    try {
      co_await Serve();
    } catch (...) {
      // Counted with the other last guards: the fuzz target holds it at zero.
      detail::LogGuardedFailure("http: connection", std::current_exception());
    }
    if (!hijacked_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.socket().close(ec);
    }
    server_->SetPhase(this, Phase::Gone);
  }

  // Request hooks.
  asio::awaitable<Result<std::string>> ReadBody(size_t limit) {
    auto& p = *parser_;
    bodyRead_ = true;
    if (p.is_done()) co_return std::string(p.get().body());
    if (auto st = co_await StartBody(limit); !st) co_return Fail(st.error());
    if (auto ec = co_await ReadRest(); ec) co_return Fail(BodyError(ec));
    co_return std::string(p.get().body());
  }

  asio::awaitable<Result<std::string>> ReadBodyPart(uint64_t limit) {
    auto& p = *parser_;
    if (!bodyRead_) {
      bodyRead_ = true;
      if (!p.is_done()) {
        if (auto st = co_await StartBody(limit); !st) co_return Fail(st.error());
      }
    }
    // The parser appends what each read brings to the body, which is taken away each time, so
    // no more than one read's worth is ever held.
    while (p.get().body().empty() && !p.is_done()) {
      stream_.expires_after(server_->options.readTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, p, tuple_awaitable);
      stream_.expires_never();
      if (ec) co_return Fail(BodyError(ec));
    }
    std::string part;
    part.swap(p.get().body());
    co_return part;
  }

  ContextPtr RequestContext() {
    if (!ctx_) {
      ctx_ = std::make_shared<Context>();
      if (bodyRead_ || parser_->is_done()) StartWatch();
    }
    return ctx_;
  }

  asio::awaitable<std::shared_ptr<WebSocket>> Upgrade(const WebSocketOptions& options) {
    // Beast only checks that the key is there and short enough.
    if (auto key = parser_->get()[bhttp::field::sec_websocket_key];
        !key.empty() && !ValidWebSocketKey(key)) {
      answered_ = true;
      co_await WriteSimple(400, "400 Bad Request: Sec-WebSocket-Key must be 16 bytes in base64");
      co_return nullptr;
    }
    hijacked_ = true;
    server_->SetPhase(this, Phase::Gone);
    // What the last read brought past the request is the client's first frames.
    std::string early = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    co_return co_await AcceptWebSocket(stream_.release_socket(), std::move(early), parser_->get(),
                                       options);
  }

 private:
  asio::awaitable<void> Serve() {
    const auto& opt = server_->options;
    for (bool first = true;; first = false) {
      waiting_ = true;
      if (!server_->SetPhase(this, first ? Phase::New : Phase::Idle)) co_return;
      if (!first && buffer_.size() == 0) {
        // Keep-alive: wait for the next request to begin, for a while.
        stream_.expires_after(opt.idleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(512), tuple_awaitable);
        if (ec) co_return;
        buffer_.commit(n);
      }
      parser_.emplace(opt.maxHeaderBytes);
      parser_->header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
      parser_->body_limit(boost::none);
      stream_.expires_after(opt.readHeaderTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, tuple_awaitable);
      stream_.expires_never();
      waiting_ = false;
      if (ec) {
        if (HeaderTooLarge(ec)) {
          co_await WriteSimple(431, "431 Request Header Fields Too Large");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await WriteSimple(400, "400 Bad Request");
        }
        co_return;
      }
      server_->SetPhase(this, Phase::Active);
      bool keepAlive = co_await ServeOne();
      if (hijacked_ || !keepAlive) co_return;
    }
  }

  // Before the first byte of a body is read: refuses a declared length over limit, says
  // "100 Continue" to a client that waits for it, and sets the limit.
  asio::awaitable<Status> StartBody(uint64_t limit) {
    auto& p = *parser_;
    if (p.content_length() && *p.content_length() > limit) {
      closeAfter_ = true;
      co_return Fail(Error("http: request body too large"));
    }
    if (auto expect = p.get()[bhttp::field::expect]; EqualsIgnoreCase(expect, "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_->options.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), tuple_awaitable);
      stream_.expires_never();
      if (ec) {
        closeAfter_ = true;
        co_return Fail(Error(ec.message()));
      }
    }
    p.body_limit(limit);
    co_return Status{};
  }

  // The failure of a body read; the connection closes after the reply.
  Error BodyError(const beast::error_code& ec) {
    closeAfter_ = true;
    if (ec == bhttp::error::body_limit) return Error("http: request body too large");
    if (HeaderTooLarge(ec)) {
      trailerTooLarge_ = true;
      return Error("http: request trailer too large");
    }
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      return Error("unexpected EOF");
    }
    if (ec == beast::error::timeout) return Error("http: request body timed out");
    return Error(ec.message());
  }

  // Reads the rest of the request (body and trailer) into the parser; each read must bring a
  // byte within readTimeout.
  asio::awaitable<beast::error_code> ReadRest() {
    auto& p = *parser_;
    while (!p.is_done()) {
      stream_.expires_after(server_->options.readTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, p, tuple_awaitable);
      stream_.expires_never();
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  asio::awaitable<void> WriteSimple(int status, std::string_view text) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = text;
    res.prepare_payload();
    stream_.expires_after(server_->options.writeTimeout);
    co_await bhttp::async_write(stream_, res, tuple_awaitable);
    stream_.expires_never();
  }

  // Serves the request whose header has been read; true when the connection may carry another.
  asio::awaitable<bool> ServeOne() {
    auto& hdr = parser_->get();
    Request req;
    req.conn_ = this;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    req.remoteAddr = remoteAddr_;
    for (const auto& f : hdr)
      req.header.Add(std::string(f.name_string()), std::string(f.value()));
    bodyRead_ = false;
    closeAfter_ = false;
    trailerTooLarge_ = false;
    ctx_.reset();

    ResponseWriter w;
    if (!ParseTarget(req)) {
      TextError(w, "400 Bad Request: invalid request target", 400);
      closeAfter_ = true;
    } else {
      try {
        co_await server_->handler(w, req);
      } catch (const std::exception& e) {
        // The router's own guard answers first; this one only keeps the server alive.
        if (!w.headerWritten()) TextError(w, "500 Internal Server Error", 500);
      }
    }
    if (ctx_) {
      ctx_->Cancel();
      StopWatch();
    }
    if (hijacked_ || answered_) co_return false;
    if (trailerTooLarge_) {
      // The same answer as for fields too large in the header; whatever the handler made of a
      // body it could not read is dropped.
      w = ResponseWriter();
      TextError(w, "431 Request Header Fields Too Large", 431);
    }

    if (!parser_->is_done()) {
      // A body read in part leaves the rest of it where the next request would begin.
      if (bodyRead_) {
        closeAfter_ = true;
      } else {
        co_await Drain();
      }
    }
    bool keepAlive = hdr.keep_alive() && !closeAfter_;
    co_await WriteResponse(w, req, keepAlive);
    co_return keepAlive;
  }

  static bool ParseTarget(Request& req) {
    std::string_view t = req.target;
    if (t.starts_with("http://") || t.starts_with("https://")) {
      size_t slash = t.find('/', t.find("//") + 2);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    } else if (t == "*") {
      req.rawPath = "*";
      req.path = "*";
      return true;
    }
    if (t.empty() || t.front() != '/') return false;
    size_t q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    auto decoded = PercentDecode(req.rawPath);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
  }

  asio::awaitable<void> Drain() {
    auto& p = *parser_;
    if (auto expect = p.get()[bhttp::field::expect]; EqualsIgnoreCase(expect, "100-continue")) {
      // The client is waiting for our go-ahead before sending the body; do not ask for it.
      closeAfter_ = true;
      co_return;
    }
    p.body_limit(maxPostHandlerReadBytes);
    if (auto ec = co_await ReadRest(); ec) closeAfter_ = true;
  }

  asio::awaitable<void> WriteResponse(ResponseWriter& w, const Request& req, bool keepAlive) {
    bool head = req.method == "HEAD";
    unsigned version = parser_->get().version();
    int status = w.status();
    bool bodyAllowed = !(status / 100 == 1 || status == 204 || status == 304);
    UniqueFd file = std::move(w.file_);  // closed however the reply ends
    bool hasFile = file.get() >= 0;
    uint64_t length = hasFile ? w.fileLength_ : partBytes(w.body_);

    bool fits = std::all_of(w.header_.begin(), w.header_.end(), [](const Headers::Field& f) {
      return f.first.size() <= maxHeaderFieldBytes && f.second.size() <= maxHeaderFieldBytes;
    });
    if (!fits) {
      // Beast cannot carry the field; nor could most clients.
      Log("http: reply to {} {}: a header field over {} bytes", req.method,
          req.target.substr(0, 200), maxHeaderFieldBytes);
      co_await WriteSimple(500, "500 Internal Server Error");
      closeAfter_ = true;
      co_return;
    }

    bhttp::response_header<> h;
    h.result(static_cast<unsigned>(status));
    h.version(version == 10 ? 10 : 11);
    for (const auto& [k, v] : w.header_)
      h.insert(k, v);
    if (!w.header_.Has("Date")) h.set(bhttp::field::date, FormatHttpDate(std::time(nullptr)));
    bool streamed = bodyAllowed && w.source_ && version != 10;
    if (streamed) {
      h.erase(bhttp::field::content_length);
    } else if (bodyAllowed) {
      if (!w.header_.Has("Content-Type") && length > 0 && !hasFile) {
        // The sniffer reads at most the first 512 bytes, which may span parts.
        std::string head;
        for (size_t k = 0; k < w.body_.size() && head.size() < 512; ++k)
          head.append(w.body_[k], 0, 512 - head.size());
        h.set(bhttp::field::content_type, DetectContentType(head));
      }
      h.set(bhttp::field::content_length, std::to_string(length));
    } else {
      h.erase(bhttp::field::content_length);
    }
    h.erase(bhttp::field::transfer_encoding);
    if (streamed) h.set(bhttp::field::transfer_encoding, "chunked");
    h.erase(bhttp::field::connection);
    if (!keepAlive) {
      h.set(bhttp::field::connection, "close");
    } else if (version == 10) {
      h.set(bhttp::field::connection, "keep-alive");
    }

    if (bodyAllowed && !head && w.source_) {
      co_await WriteStream(std::move(h), std::move(w.body_), std::move(w.source_), req);
      co_return;
    }
    bool sendBody = bodyAllowed && !head && length > 0;
    if (sendBody && w.body_.size() > 1) {
      co_await WriteParts(std::move(h), std::move(w.body_));
      co_return;
    }
    if (!sendBody || !hasFile) {
      bhttp::response<bhttp::string_body> res(std::move(h));
      if (sendBody) res.body() = std::move(w.body_.front());
      bhttp::response_serializer<bhttp::string_body> sr(res);
      if (!sendBody) sr.split(true);
      // Piece by piece, so that the time limit is for a reply that stops moving, not for a
      // long one.
      const auto& opt = server_->options;
      do {
        stream_.expires_after(opt.writeTimeout);
        auto [ec, n] = sendBody ? co_await bhttp::async_write_some(stream_, sr, tuple_awaitable)
                                : co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
        stream_.expires_never();
        if (ec) {
          closeAfter_ = true;
          co_return;
        }
      } while (sendBody && !sr.is_done());
      co_return;
    }

    bhttp::response<bhttp::buffer_body> res(std::move(h));
    res.body().data = nullptr;
    res.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr(res);
    const auto& opt = server_->options;
    {
      stream_.expires_after(opt.writeTimeout);
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
      stream_.expires_never();
      if (ec) {
        closeAfter_ = true;
        co_return;
      }
    }
    std::vector<char> buf(fileChunkBytes);
    uint64_t offset = w.fileOffset_, left = length;
    int fd = file.get();
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      auto read = [&] { return ::pread(fd, buf.data(), want, offset); };
      ssize_t got = co_await RunBlocking(std::move(read));
      if (got <= 0) {
        // The file shrank or failed under us: the reply cannot be completed honestly.
        closeAfter_ = true;
        beast::error_code ec;
        stream_.socket().close(ec);
        co_return;
      }
      offset += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
      res.body().data = buf.data();
      res.body().size = static_cast<size_t>(got);
      res.body().more = left > 0;
      stream_.expires_after(opt.writeTimeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, sr, tuple_awaitable);
      stream_.expires_never();
      if (ec == bhttp::error::need_buffer) continue;
      if (ec) {
        closeAfter_ = true;
        co_return;
      }
    }
    res.body().data = nullptr;
    res.body().more = false;
    stream_.expires_after(opt.writeTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, sr, tuple_awaitable);
    stream_.expires_never();
    if (ec && ec != bhttp::error::need_buffer) closeAfter_ = true;
  }

  // Writes the header alone; false, with the connection to be closed, when that fails.
  asio::awaitable<bool> WriteHeaderOnly(bhttp::response_header<> h) {
    bhttp::response<bhttp::empty_body> res(std::move(h));
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    sr.split(true);
    stream_.expires_after(server_->options.writeTimeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, tuple_awaitable);
    stream_.expires_never();
    if (ec) closeAfter_ = true;
    co_return !ec;
  }

  // Writes the buffers as one gathered write, write by write, so that the time limit is for a
  // reply that stops moving; false, with the connection to be closed, when that fails.
  asio::awaitable<bool> WriteBuffers(const std::vector<asio::const_buffer>& buffers) {
    beast::buffers_suffix rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      stream_.expires_after(server_->options.writeTimeout);
      auto [ec, n] = co_await stream_.async_write_some(rest, tuple_awaitable);
      stream_.expires_never();
      if (ec) {
        closeAfter_ = true;
        co_return false;
      }
      rest.consume(n);
    }
    co_return true;
  }

  // A reply whose body is several parts: the header, then the parts in gathered writes.
  asio::awaitable<void> WriteParts(bhttp::response_header<> h, std::vector<std::string> parts) {
    if (!co_await WriteHeaderOnly(std::move(h))) co_return;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    for (const auto& part : parts)
      buffers.push_back(asio::buffer(part));
    co_await WriteBuffers(buffers);
  }

  // A reply whose body is the parts written so far and then what source makes: chunk by chunk
  // as it comes, or, to an HTTP/1.0 client, which knows no chunks, whole with its length.
  asio::awaitable<void> WriteStream(bhttp::response_header<> h, std::vector<std::string> parts,
                                    ResponseWriter::BodySource source, const Request& req) {
    auto cutShort = [&](const Error& e) {
      Log("http: reply to {} {} cut short: {}", req.method, req.target.substr(0, 200), e.message());
      closeAfter_ = true;
    };
    if (h.version() == 10) {
      for (;;) {
        auto part = co_await source();
        if (!part) {
          cutShort(part.error());
          co_await WriteSimple(500, "500 Internal Server Error");
          co_return;
        }
        if (part->empty()) break;
        parts.push_back(std::move(*part));
      }
      h.set(bhttp::field::content_length, std::to_string(partBytes(parts)));
      co_await WriteParts(std::move(h), std::move(parts));
      co_return;
    }
    if (!co_await WriteHeaderOnly(std::move(h))) co_return;
    for (auto& part : parts) {
      if (!co_await WriteChunk(part)) co_return;
      std::string().swap(part);
    }
    for (;;) {
      auto part = co_await source();
      if (!part) {
        // Without the last chunk the client sees an incomplete reply, never a short page.
        cutShort(part.error());
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
      if (part->empty()) break;
      if (!co_await WriteChunk(*part)) co_return;
    }
    constexpr std::string_view lastChunk = "0\r\n\r\n";
    std::vector<asio::const_buffer> last{asio::buffer(lastChunk.data(), lastChunk.size())};
    co_await WriteBuffers(last);
  }

  // One chunk: its size in hex, the bytes, a line end.
  asio::awaitable<bool> WriteChunk(std::string_view data) {
    constexpr std::string_view lineEnd = "\r\n";
    std::string size = fmt::format("{:x}\r\n", data.size());
    std::vector<asio::const_buffer> buffers{asio::buffer(size),
                                            asio::buffer(data.data(), data.size()),
                                            asio::buffer(lineEnd.data(), lineEnd.size())};
    co_return co_await WriteBuffers(buffers);
  }

  // Watches the idle socket while a handler runs, to tell the handler's context that the client
  // went away. Data arriving instead (a pipelined request) ends the watch.
  void StartWatch() {
    watching_ = true;
    asio::co_spawn(
        stream_.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> {
          auto [ec] =
              co_await self->stream_.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
          if (!self->watching_ || ec == asio::error::operation_aborted) co_return;
          char c;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (self->ctx_) self->ctx_->Cancel();
          }
        },
        LogException{"http: connection watch"});
  }

  void StopWatch() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  std::shared_ptr<Server::State> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remoteAddr_;
  std::shared_ptr<Context> ctx_;
  bool bodyRead_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool answered_ = false;         // the upgrade refused the request itself
  bool trailerTooLarge_ = false;  // the body's trailer went over the header limits
  bool waiting_ = false;          // between requests (closable at shutdown)
  bool watching_ = false;
};

bool Server::State::Admit(const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> idle;  // released after the lock: it may be the last reference
  std::lock_guard lock(mu);
  if (counted >= options.maxConnections) {
    Entry* victim = nullptr;
    for (auto& [conn, e] : conns) {
      if (e.evicted || e.phase == Phase::Active) continue;
      if (!victim || e.since < victim->since) victim = &e;
    }
    if (victim) idle = victim->conn.lock();
    if (!idle) return false;
    victim->evicted = true;
    --counted;
    idle->CloseIfIdle();
  }
  conns[c.get()] = Entry{c, Phase::New, std::chrono::steady_clock::now(), false};
  ++counted;
  return true;
}

// The coroutine owns the connection for as long as it runs.
asio::awaitable<void> RunConnection(std::shared_ptr<Connection> conn) {
  co_await conn->Run();
}

asio::awaitable<void> RefuseConnection(std::shared_ptr<Connection> conn) {
  co_await conn->Refuse();
}

awaitable<Result<std::string>> Request::ReadBody(size_t limit) {
  return conn_->ReadBody(limit);
}

awaitable<Result<std::string>> Request::ReadBodyPart(uint64_t limit) {
  return conn_->ReadBodyPart(limit);
}

ContextPtr Request::Context() {
  return conn_ ? conn_->RequestContext() : velk::Context::Background();
}

awaitable<std::shared_ptr<WebSocket>> Request::UpgradeWebSocket(const WebSocketOptions& options) {
  return conn_->Upgrade(options);
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : Server(std::vector{&io}, std::move(handler), options) {}

Server::Server(std::vector<asio::io_context*> ios, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(ios), std::move(handler), options)) {}

Server::~Server() = default;

Status Server::Listen(const std::string& addr) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Failf("listen tcp {}: {}: {}", addr, op, ec.message());
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Failf("listen tcp {}: address {}: missing port in address", addr, addr);
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "80";

  beast::error_code ec;
  tcp::resolver resolver(*state_->ios.front());
  auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec) return fail("lookup", ec);
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every interface: one dual-stack socket where IPv6 exists, else IPv4 alone.
    unsigned short p = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), p), tcp::endpoint(tcp::v4(), p)};
  } else {
    for (const auto& r : results)
      candidates.push_back(r.endpoint());
  }

  auto& acc = state_->acceptor;
  beast::error_code last;
  for (const auto& ep : candidates) {
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    beast::error_code ignored;
    if (ep.protocol() == tcp::v6() && host.empty())
      acc.set_option(asio::ip::v6_only(false), ignored);
    acc.set_option(asio::socket_base::reuse_address(true), ignored);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    last = ec;
    acc.close(ignored);
    if (last == asio::error::address_in_use) break;
  }
  return fail("bind", last);
}

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve() {
  asio::co_spawn(
      state_->acceptor.get_executor(),
      [state = state_]() -> asio::awaitable<void> {
        std::chrono::milliseconds backoff{0};
        for (;;) {
          auto [ec, socket] = co_await state->acceptor.async_accept(
              connectionStrand(*state->ios[state->nextIo++ % state->ios.size()]), tuple_awaitable);
          if (ec) {
            if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
            backoff = std::min(std::max(backoff * 2, acceptBackoffFirst), acceptBackoffMost);
            asio::steady_timer t(state->acceptor.get_executor(), backoff);
            co_await t.async_wait(tuple_awaitable);
            continue;
          }
          backoff = std::chrono::milliseconds(0);
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto conn = std::make_shared<Connection>(state, std::move(socket));
          auto ex = conn->executor();
          if (!state->Admit(conn)) {
            asio::co_spawn(ex, RefuseConnection(std::move(conn)), LogException{"http: refuse"});
            continue;
          }
          asio::co_spawn(ex, RunConnection(std::move(conn)), LogException{"http: connection"});
        }
      },
      LogException{"http: accept"});
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto state = state_;
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::lock_guard lock(state->mu);
    state->shuttingDown = true;
  }
  asio::post(state->acceptor.get_executor(), [state] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  std::unique_lock lock(state->mu);
  for (;;) {
    bool active = false;
    std::vector<std::shared_ptr<Connection>> idle;
    for (auto& [c, e] : state->conns) {
      if (e.phase == Phase::Active) {
        active = true;
      } else if (auto conn = e.conn.lock()) {
        idle.push_back(std::move(conn));
      }
    }
    // Outside the lock: a reference dropped here may be a connection's last.
    lock.unlock();
    for (auto& conn : idle)
      conn->CloseIfIdle();
    idle.clear();
    lock.lock();
    active = std::any_of(state->conns.begin(), state->conns.end(),
                         [](auto& kv) { return kv.second.phase == Phase::Active; });
    if (!active) return {};
    if (state->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      bool still = std::any_of(state->conns.begin(), state->conns.end(),
                               [](auto& kv) { return kv.second.phase == Phase::Active; });
      if (still) return Fail(Error("context deadline exceeded"));
    }
  }
}

}  // namespace velk::http
