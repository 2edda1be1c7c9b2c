/*
 * Opens a WebSocket to a test server by hand and turns its byte stream into messages. The
 * constructor writes the HTTP upgrade and keeps the answer; outgoing frames then go through
 * send(). After the handshake all reading goes through next(), which refills ready_ from the
 * stream by way of reader_. event(), closed() and untilReady() loop over next(), so a message that
 * one of them skips is gone for the others, except a close frame met by event().
 */
#include "ws_client.h"

#include <boost/json/parse.hpp>

namespace orvo::api::testing {

WSClient::WSClient(int port, bool tls, const std::string& extraHeaders, const std::string& key,
                   const std::string& version) {
  int fd = listener::testing::Dial(port);
  if (tls) {
    stream_ = std::make_unique<listener::testing::TLSStreamClient>(fd, "localhost");
  } else {
    stream_ = std::make_unique<listener::testing::SocketStream>(fd);
  }
  std::string req = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: " + version +
                    "\r\nSec-WebSocket-Key: " + key + "\r\n" + extraHeaders + "\r\n";
  // A failed write or an unreadable answer leaves status_ at 0, which no HTTP answer has.
  if (!stream_->write(req)) return;
  auto r = stream_->readResponse(true);  // a 101 has no body; refusals are read below
  if (!r) return;
  response_ = *r;
  status_ = r->status;
}

bool WSClient::send(ws::Opcode op, std::string_view payload, bool fin) {
  std::string frame = ws::EncodeFrame(op, payload, true, mask_++);
  // Clears FIN, the top bit of the first byte: a text frame's 0x81 becomes 0x01.
  if (!fin) frame[0] = char(frame[0] & 0x7F);
  return stream_->write(frame);
}

bool WSClient::auth(const std::string& token, const std::string& filters) {
  std::string msg = R"({"type":"auth","token":")" + token + "\"";
  if (!filters.empty()) msg += ",\"filters\":" + filters;
  return sendText(msg + "}");
}

std::optional<ws::Message> WSClient::next() {
  // One read may bring part of a frame or several frames, so this reads on until a message is
  // complete.
  while (readyAt_ >= ready_.size()) {
    ready_.clear();
    readyAt_ = 0;
    char buf[16384];
    long n = stream_->read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    if (!reader_.Feed(std::string_view(buf, std::size_t(n)), ready_)) return std::nullopt;
  }
  ws::Message m = std::move(ready_[readyAt_++]);
  if (m.op == ws::Opcode::Ping && answerPings) send(ws::Opcode::Pong, m.payload);
  return m;
}

std::optional<boost::json::object> WSClient::event() {
  while (auto m = next()) {
    // next() has already moved readyAt_ past the close, so inserting there makes it the next
    // unread message again, and repeated event() calls keep returning none.
    if (m->op == ws::Opcode::Close) {
      // Put it back for closed().
      ready_.insert(ready_.begin() + long(readyAt_), std::move(*m));
      return std::nullopt;
    }
    if (m->op == ws::Opcode::Text) return boost::json::parse(m->payload).as_object();
  }
  return std::nullopt;
}

std::optional<std::pair<uint16_t, std::string>> WSClient::closed() {
  while (auto m = next())
    if (m->op == ws::Opcode::Close) {
      send(ws::Opcode::Close, m->payload);
      return ws::ParseClose(m->payload);
    }
  return std::nullopt;
}

std::vector<boost::json::object> WSClient::untilReady() {
  std::vector<boost::json::object> out;
  while (auto ev = event()) {
    out.push_back(*ev);
    if (ev->at("type").as_string() == "ready") break;
  }
  return out;
}

boost::json::object dataOf(const boost::json::object& ev) {
  const auto* d = ev.if_contains("data");
  return d && d->is_object() ? d->as_object() : boost::json::object();
}

}  // namespace orvo::api::testing
