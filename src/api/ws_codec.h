// The WebSocket frame codec (RFC 6455): the handshake's accept key, frames as the server writes
// them, and an incremental reader of the frames a peer sends, with the message size limit and
// the protocol checks that end a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::api::ws {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The largest message a client may send.
inline constexpr std::size_t MaxMessage = 32768;

// Close codes.
inline constexpr uint16_t CloseNormal = 1000;
inline constexpr uint16_t CloseProtocolError = 1002;
inline constexpr uint16_t CloseInvalidData = 1007;
inline constexpr uint16_t CloseTooBig = 1009;
inline constexpr uint16_t CloseInternal = 1011;
// A close frame without a code.
inline constexpr uint16_t CloseNoStatus = 1005;

// Whether the Sec-WebSocket-Key is base64 of 16 bytes.
bool ValidKey(std::string_view key);
// The Sec-WebSocket-Accept answer to a key.
std::string AcceptKey(std::string_view key);

// One whole frame (FIN set); masked with mask when masked (clients mask, servers do not).
std::string EncodeFrame(Opcode op, std::string_view payload, bool masked = false, uint32_t mask = 0);
// The payload of a close frame; reasons are cut to fit a control frame.
std::string ClosePayload(uint16_t code, std::string_view reason);
// The code and reason of a close frame's payload (CloseNoStatus for an empty one).
std::pair<uint16_t, std::string> ParseClose(std::string_view payload);

// Why the peer's frames end the connection: the close code and reason to send.
struct Fault {
  uint16_t code;
  std::string reason;
};

// A peer's close frame read by the rules of RFC 6455: its code (CloseNoStatus when it has no
// payload) and reason; a one-byte payload or a code no endpoint may send is a protocol error
// (1002), a reason that is not UTF-8 invalid data (1007).
std::expected<std::pair<uint16_t, std::string>, Fault> ReadClose(std::string_view payload);

// A complete message (text or binary, reassembled) or a control frame.
struct Message {
  Opcode op;
  std::string payload;
};

class Reader {
 public:
  // fromClient: frames must be masked (a server reading its clients); otherwise they must not be.
  explicit Reader(bool fromClient, std::size_t limit = MaxMessage) : fromClient_(fromClient), limit_(limit) {}

  // Takes bytes as they arrive and appends every message they complete. After a fault the
  // reader stays failed.
  std::expected<void, Fault> Feed(std::string_view bytes, std::vector<Message>& out);

 private:
  std::expected<void, Fault> fail(uint16_t code, std::string reason);

  const bool fromClient_;
  const std::size_t limit_;
  std::string pending_;                      // bytes of a frame not yet complete
  std::string message_;                      // the fragments of a message so far
  Opcode messageOp_ = Opcode::Continuation;  // Continuation while no message is open
  bool failed_ = false;
};

}  // namespace orvo::api::ws
