// The HTTP/1.1 server the daemon runs on: plain TCP, keep-alive, one coroutine per connection on
// its own strand, of one io_context or of several that take the connections in turn.
//
// A Handler is a coroutine that reads a Request and fills a ResponseWriter; the server writes the
// reply when the handler returns. A handler may instead take the connection over for a WebSocket
// (Request::UpgradeWebSocket); from then on the connection belongs to the WebSocket and the
// server neither writes to it nor waits for it at shutdown.
//
// Only the .cpp files of this layer include Beast; this header keeps to Asio's awaitable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/fs.h"

namespace velk::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string_view> Get(std::string_view name) const;  // the first value
  void Set(std::string_view name, std::string value);                // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  using Field = std::pair<std::string, std::string>;
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

class WebSocket;
class Connection;  // the server's side of one client connection

struct WebSocketOptions {
  // Bytes reserved for a message before it begins. 0: none; the read first waits, holding no
  // buffer, for a message to begin (for connections that mostly wait), at the cost of one more
  // read operation per message.
  size_t readBufferSize = 4096;
  size_t writeBufferSize = 4096;
};

class Request {
 public:
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request-target as sent
  std::string rawPath;   // the path of the target, still percent-encoded
  std::string path;      // rawPath percent-decoded
  std::string rawQuery;  // what follows "?", without it
  Headers header;
  std::string remoteAddr;

  // Wildcards a router matched ({id}), already percent-decoded.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter, decoded ("+" read as a blank); nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;

  // Reads the whole body, at most limit bytes. A longer body fails with
  // "http: request body too large" and the connection is closed after the reply. Call at most
  // once.
  awaitable<Result<std::string>> ReadBody(size_t limit);

  // Reads the body as it arrives, for one too large to hold: each call gives what came since the
  // last (at most about one read buffer, a few hundred KiB; never empty before the end) and an
  // empty string after the last part. The whole body may hold at most limit bytes; beyond that,
  // and on the other failures, it fails as ReadBody does. Call it instead of ReadBody, not beside
  // it; a body read only in part is drained or the connection closed after the reply.
  awaitable<Result<std::string>> ReadBodyPart(uint64_t limit);

  // Cancelled when the client goes away while the handler runs (watched once the body is read).
  ContextPtr Context();

  // The WebSocket handshake on this request's connection. On success the connection belongs to
  // the returned WebSocket. On failure (not a valid WebSocket request) the handshake layer has
  // already answered with an HTTP error status, and nullptr is returned.
  awaitable<std::shared_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& options);

 private:
  friend class Connection;
  Connection* conn_ = nullptr;
  std::map<std::string, std::string, std::less<>> pathValues_;
};

class ResponseWriter {
 public:
  Headers& header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; sends status 200 first when none was set.
  void Write(std::string_view data);
  // The same for bytes built elsewhere, taken over without a copy: a body of several such parts
  // goes out in gathered writes, never joined.
  void WriteOwned(std::string&& data);
  // Sends bytes [offset, offset + length) of the open file fd as the body; takes ownership of fd.
  void SendFile(int fd, uint64_t offset, uint64_t length);

  // The next part of a body made while it is sent; an empty part after the last. A failure
  // cuts the reply short: the connection closes before the reply's end, so that the client
  // cannot take a part for the whole.
  using BodySource = std::function<awaitable<Result<std::string>>()>;
  // Sends the body as next makes it (chunked, or whole with its length to an HTTP/1.0 client),
  // after anything written before: for a long reply whose first parts are ready well before its
  // last. The parts made must be bounded by the source itself.
  void Stream(BodySource next);

  bool headerWritten() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }

 private:
  friend class Connection;
  Headers header_;
  int status_ = 0;
  std::vector<std::string> body_;  // the parts, in order; none is empty
  BodySource source_;              // the parts after body_, when streamed
  UniqueFd file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
};

using Handler = std::function<awaitable<void>(ResponseWriter&, Request&)>;

// The most one header field's name or value may hold, in a request or a reply: below the
// 65,533 bytes Beast can store in a field (it throws beyond that). A request with a longer field
// is answered 431, a redirect to a longer Location 414.
constexpr size_t maxHeaderFieldBytes = 65'000;

// Limits of the connections that have not been upgraded to a WebSocket. An upgraded connection
// leaves them all behind: the WebSocket layer has its own.
struct ServerOptions {
  // From a connection's first byte (or its accept) to the end of a request's header.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // A keep-alive connection that begins no new request for this long is closed.
  std::chrono::milliseconds idleTimeout{300'000};
  // A request body, or a reply, that moves no byte for this long: the connection is closed.
  std::chrono::milliseconds readTimeout{120'000};
  std::chrono::milliseconds writeTimeout{120'000};
  // The request line and header fields together, and a chunked body's trailer fields on top;
  // more is answered 431 and the connection closed.
  size_t maxHeaderBytes = 256 << 10;
  // Connections at once. When one more arrives, the connection idle longest (between requests,
  // or not yet sent a byte) is closed to make room; when none is idle, the newcomer is answered
  // 503 and closed.
  size_t maxConnections = 1024;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Handler handler, ServerOptions options = {});
  // Connections go to the contexts in turn, each on a strand of its own; the first context also
  // runs the listener. ios: not empty, each outliving the server, and the first destroyed before
  // the others (an accept it still holds owns a socket of the next one).
  Server(std::vector<boost::asio::io_context*> ios, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port": an empty host means every interface, an empty port 80.
  Status Listen(const std::string& addr);
  // The port Listen bound (the one the system chose for port 0).
  uint16_t Port() const;
  // Starts accepting on the io_contexts' threads.
  void Serve();
  // Closes the listener and idle connections at once, then waits until the requests in progress
  // are done or grace has passed ("context deadline exceeded"). Upgraded connections are not
  // waited for. Blocks the calling thread, which must not be one of the io_context's threads.
  Status Shutdown(std::chrono::milliseconds grace);

 public:
  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

// The media type of data by its first bytes: HTML, XML, common image, font and archive
// signatures, else text/plain for text and application/octet-stream for anything binary.
std::string DetectContentType(std::string_view data);

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

// Percent-decodes s; nullopt when an escape is malformed. With plusAsSpace, "+" becomes " ".
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

// Parses a query string into its keys and values, in order, skipping malformed pairs.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// location as it may be sent in a Location header (Redirect's rules, below).
std::string SafeLocation(std::string_view location);

// True when key is a valid Sec-WebSocket-Key: the base64 form of 16 bytes.
bool ValidWebSocketKey(std::string_view key);

// Writes a plain-text error reply: the message and a line break.
void TextError(ResponseWriter& w, std::string_view message, int status);

// Writes a redirect to location with this status (a short HTML body for GET and HEAD).
// Backslashes, blanks and control bytes in location are percent-encoded and a leading run of
// "/" becomes one, so that no browser reads the Location as another host ("//host", "/\host").
// A Location longer than maxHeaderFieldBytes is answered 414 instead.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace velk::http
