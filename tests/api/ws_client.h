// A small WebSocket client for tests, over a plain or TLS connection to 127.0.0.1, built on the
// server's own frame codec (reading unmasked server frames, writing masked ones).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/ws_codec.h"
#include "net_client.h"

namespace orvo::api::testing {

class WSClient {
 public:
  // Sends the handshake to "/v1/events" (extra header lines end in CRLF); status() tells the answer.
  WSClient(int port, bool tls = false, const std::string& extraHeaders = "",
           const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string& version = "13");

  int status() const { return status_; }
  const listener::testing::Response& response() const { return response_; }

  bool send(ws::Opcode op, std::string_view payload, bool fin = true);
  bool sendText(std::string_view text) { return send(ws::Opcode::Text, text); }
  // The auth message with a token and optional filters (a JSON array text).
  bool auth(const std::string& token, const std::string& filters = "");

  // The next frame (a whole message or a control frame); none when the connection ended or
  // nothing came within 30 s. Pings are answered unless answerPings is off.
  std::optional<ws::Message> next();
  // The next text message as a JSON object, skipping control frames; none at a close or the end.
  std::optional<boost::json::object> event();
  // Reads until the close frame: its code and reason; none when the connection ended without one.
  std::optional<std::pair<uint16_t, std::string>> closed();
  // Events until "ready" (included).
  std::vector<boost::json::object> untilReady();

  bool answerPings = true;

 private:
  std::unique_ptr<listener::testing::Stream> stream_;
  listener::testing::Response response_;
  int status_ = 0;
  ws::Reader reader_{false};
  std::vector<ws::Message> ready_;
  std::size_t readyAt_ = 0;
  uint32_t mask_ = 0x1234abcd;
};

// The data of an event as an object ({} without one).
boost::json::object dataOf(const boost::json::object& ev);

}  // namespace orvo::api::testing
