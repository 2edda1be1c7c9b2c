// A connection taken over from the HTTP server for another protocol (the WebSocket upgrade).
// Beast and Asio types: include this only where the taken-over stream is driven.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <variant>

#include "base/context.h"

namespace orvo::listener {

// Every connection is a stream socket (TCP, or a socket pair for relayed streams).
using PlainStream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;
using TLSStream = boost::beast::ssl_stream<PlainStream>;

struct Hijacked {
  // The connection, with its completion handlers on the connection's own strand.
  std::variant<PlainStream, TLSStream> stream;
  // Keeps the TLS context of a TLS stream alive.
  std::shared_ptr<boost::asio::ssl::context> sslContext;
  // Bytes already read past the request head.
  boost::beast::flat_buffer buffer;
  // The request head that asked for the takeover.
  boost::beast::http::request<boost::beast::http::buffer_body> request;
  // Ends when the server starts shutting down; the new protocol should close then.
  base::Context ctx;
  // Runs work that may block (store reads, token checks) on one of the server's handler
  // threads, so the stream's own callbacks never wait.
  std::function<void(std::function<void()>)> runBlocking;
  // Held while the connection lives: at shutdown the server's I/O threads wait for it (a few
  // seconds at most), so close the connection promptly once ctx ends.
  std::shared_ptr<void> held;
};

}  // namespace orvo::listener
