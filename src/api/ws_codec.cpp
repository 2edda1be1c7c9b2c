/*
 * Does the WebSocket protocol work on plain strings, without touching a socket: the handshake key,
 * building frames, close payloads, and a reader that turns incoming bytes into whole messages. The
 * reader keeps unread bytes and a half-built message between calls, so input may be split
 * anywhere. Once it finds a fault it stays failed, and the fault carries the close code for the
 * peer.
 */
#include "api/ws_codec.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/text.h"

namespace orvo::api::ws {

namespace {

// Fixed by the WebSocket standard; with any other value clients reject the handshake.
constexpr std::string_view HandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The largest length that fits the 7-bit field, where 126 and 127 announce a longer length field.
constexpr std::size_t MaxControlPayload = 125;

bool isControl(Opcode op) { return uint8_t(op) >= 8; }

// Opcodes 3 to 7 and 11 to 15 are reserved by the protocol.
bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

}  // namespace

// The standard asks for 16 bytes once decoded; the text itself is longer.
bool ValidKey(std::string_view key) {
  auto raw = base::Base64Decode(key);
  return raw && raw->size() == 16;
}

// Hashes the key as the text it was sent as, not its decoded bytes.
std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + std::string(HandshakeGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The reserve covers the largest header: 2 bytes, 8 of extended length and 4 of mask. Each frame
// is final, so a message is never split here. Lengths go out high byte first: 300 is written as
// 126, 0x01, 0x2C.
std::string EncodeFrame(Opcode op, std::string_view payload, bool masked, uint32_t mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out += char(0x80 | uint8_t(op));
  uint8_t maskBit = masked ? 0x80 : 0;
  std::size_t n = payload.size();
  if (n < 126) {
    out += char(maskBit | n);
  } else if (n <= 0xFFFF) {
    out += char(maskBit | 126);
    out += char(n >> 8);
    out += char(n & 0xFF);
  } else {
    out += char(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((uint64_t(n) >> shift) & 0xFF);
  }
  if (!masked) {
    out += payload;
    return out;
  }
  char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
  out.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) out += char(payload[i] ^ key[i % 4]);
  return out;
}

// The code takes 2 of the 125 bytes, leaving 123 for the reason. The loop looks at the first byte
// left out: if a two-byte character starts at 122, byte 123 is a continuation byte and the cut
// moves back to 122.
std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string out{char(code >> 8), char(code & 0xFF)};
  std::size_t room = MaxControlPayload - 2;
  if (reason.size() > room) {
    // Cut on a character boundary.
    std::size_t cut = room;
    while (cut > 0 && (uint8_t(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  out += reason;
  return out;
}

// Only splits the payload and judges nothing; ReadClose adds the checks.
std::pair<uint16_t, std::string> ParseClose(std::string_view payload) {
  if (payload.size() < 2) return {CloseNoStatus, ""};
  uint16_t code = uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1]));
  return {code, std::string(payload.substr(2))};
}

namespace {

// The codes a close frame may carry: the assigned ones that an endpoint sends, and the ranges
// for libraries and applications. 1004 to 1006 and 1015 must never be sent.
bool sendableCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// An empty payload is valid and means no code was given, while a single byte cannot hold one.
std::expected<std::pair<uint16_t, std::string>, Fault> ReadClose(std::string_view payload) {
  if (payload.empty()) return std::pair<uint16_t, std::string>{CloseNoStatus, ""};
  if (payload.size() == 1) return std::unexpected(Fault{CloseProtocolError, "invalid close payload"});
  auto [code, reason] = ParseClose(payload);
  if (!sendableCode(code)) return std::unexpected(Fault{CloseProtocolError, "invalid close code"});
  if (!base::ValidUTF8(reason)) return std::unexpected(Fault{CloseInvalidData, "invalid close reason"});
  return std::pair<uint16_t, std::string>{code, std::move(reason)};
}

std::expected<void, Fault> Reader::fail(uint16_t code, std::string reason) {
  failed_ = true;
  pending_.clear();
  message_.clear();
  return std::unexpected(Fault{code, std::move(reason)});
}

// Appends the bytes and takes out as many whole frames as there are. An incomplete frame stays in
// pending_ and its header is parsed again on the next call. Messages finished before a fault
// remain in out.
std::expected<void, Fault> Reader::Feed(std::string_view bytes, std::vector<Message>& out) {
  if (failed_) return std::unexpected(Fault{CloseProtocolError, "connection failed"});
  pending_ += bytes;
  std::size_t pos = 0;
  for (;;) {
    std::string_view buf = std::string_view(pending_).substr(pos);
    if (buf.size() < 2) break;
    uint8_t b0 = uint8_t(buf[0]), b1 = uint8_t(buf[1]);
    bool fin = b0 & 0x80;
    if (b0 & 0x70) return fail(CloseProtocolError, "reserved bits set");
    if (!knownOpcode(b0 & 0x0F)) return fail(CloseProtocolError, "unknown opcode");
    auto op = Opcode(b0 & 0x0F);
    bool masked = b1 & 0x80;
    // Clients must mask and servers must not, so the expected bit depends on which side is being
    // read.
    if (masked != fromClient_)
      return fail(CloseProtocolError, masked ? "masked server frame" : "unmasked client frame");
    uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (buf.size() < 4) break;
      len = uint64_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]);
      head = 4;
    } else if (len == 127) {
      if (buf.size() < 10) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = len << 8 | uint8_t(buf[i]);
      head = 10;
    }
    if (isControl(op)) {
      // Control frames may come between the fragments of a message, but may not be fragmented
      // themselves.
      if (!fin || len > MaxControlPayload) return fail(CloseProtocolError, "invalid control frame");
    } else {
      // messageOp_ set to Continuation means that no message is open.
      if (op == Opcode::Continuation && messageOp_ == Opcode::Continuation)
        return fail(CloseProtocolError, "continuation without a message");
      if (op != Opcode::Continuation && messageOp_ != Opcode::Continuation)
        return fail(CloseProtocolError, "new message inside a fragmented one");
      // Judged on the declared length, before the payload arrives.
      if (len > limit_ || message_.size() + len > limit_) return fail(CloseTooBig, "message too big");
    }
    std::size_t keyLen = masked ? 4 : 0;
    // len is already bounded by the checks above, so a huge declared length does not reach this
    // sum.
    if (buf.size() < head + keyLen + len) break;
    std::string payload(buf.substr(head + keyLen, len));
    if (masked) {
      std::string_view key = buf.substr(head, 4);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i % 4]);
    }
    pos += head + keyLen + len;
    // Delivered at once, leaving the half-built message as it is.
    if (isControl(op)) {
      out.push_back({op, std::move(payload)});
      continue;
    }
    if (op != Opcode::Continuation) messageOp_ = op;
    message_ += payload;
    if (fin) {
      out.push_back({messageOp_, std::move(message_)});
      // A moved-from string has no promised content, so it is emptied before the next message.
      message_.clear();
      messageOp_ = Opcode::Continuation;
    }
  }
  // Erased once after the loop, because the views into pending_ must stay valid while frames are
  // read.
  pending_.erase(0, pos);
  return {};
}

}  // namespace orvo::api::ws
