// The hand-over from the HTTP connection to the WebSocket layer, for http_server.cpp alone.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/http.h"
#include "common/websocket.h"

namespace velk::http {

// Takes socket over and answers the WebSocket handshake of request; nullptr (and the socket
// closed) when the handshake fails. early: the bytes read from the socket past the request,
// which the WebSocket reads first.
boost::asio::awaitable<std::shared_ptr<WebSocket>> AcceptWebSocket(
    boost::asio::ip::tcp::socket socket, std::string early,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const WebSocketOptions& options);

}  // namespace velk::http
