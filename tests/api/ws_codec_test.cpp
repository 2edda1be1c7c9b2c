// The WebSocket frame codec: handshake key, frame encoding and the reader's checks.
#include "api/ws_codec.h"

#include <gtest/gtest.h>

using namespace orvo::api::ws;

namespace {

// Builds a frame as a client sends it, masked with a fixed key so that the bytes are the same in
// each run. With fin false the top bit of the first byte is cleared, which makes the frame an
// unfinished fragment.
std::string masked(Opcode op, std::string_view payload, bool fin = true) {
  std::string f = EncodeFrame(op, payload, true, 0xa1b2c3d4);
  if (!fin) f[0] = char(f[0] & 0x7F);
  return f;
}

TEST(WSCodec, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(ValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(ValidKey("c2hvcnQ="));
  EXPECT_FALSE(ValidKey("not base64!"));
}

// The sizes sit at the edges of the three length forms: up to 125 in the second byte itself, up to
// 65535 in two more bytes, and from 65536 in eight. The short binary message behind each one shows
// that the reader consumed exactly the first frame and kept its place.
TEST(WSCodec, ReadsMessagesWhateverTheirSizeAndSplit) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'a');
    Reader r(true, 1 << 20);
    std::vector<Message> out;
    std::string wire = masked(Opcode::Text, payload) + masked(Opcode::Binary, "b");
    // Byte by byte for small frames, in two halves for large ones.
    std::size_t step = size < 200 ? 1 : wire.size() / 2 + 1;
    // With 125 bytes the wire is 131 + 7 = 138 bytes, fed in 138 calls. With 65536 it is 65550 + 7
    // = 65557 bytes and the step is 32779, so two calls are enough; substr cuts the last piece to
    // what is left.
    for (std::size_t i = 0; i < wire.size(); i += step) ASSERT_TRUE(r.Feed(wire.substr(i, step), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].op, Opcode::Text);
    EXPECT_EQ(out[0].payload, payload);
    EXPECT_EQ(out[1].op, Opcode::Binary);
    EXPECT_EQ(out[1].payload, "b");
  }
}

// A control frame may come between fragments and is delivered at once, so the ping comes out
// before the text that began earlier. The joined message keeps the opcode of its first fragment,
// not Continuation.
TEST(WSCodec, FragmentsWithAControlFrameBetween) {
  Reader r(true);
  std::vector<Message> out;
  ASSERT_TRUE(r.Feed(masked(Opcode::Text, "hel", false) + masked(Opcode::Ping, "p") +
                         masked(Opcode::Continuation, "lo", false) + masked(Opcode::Continuation, "!"),
                     out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].op, Opcode::Ping);
  EXPECT_EQ(out[1].op, Opcode::Text);
  EXPECT_EQ(out[1].payload, "hello!");
}

TEST(WSCodec, Faults) {
  // The 14 bytes are two of header, eight of length and four of mask key. As no payload byte
  // follows, the reader has to refuse on the declared length alone.
  std::string header64k = masked(Opcode::Text, std::string(70000, 'x')).substr(0, 14);  // header and key only
  // In the handwritten wires 0xC1 is FIN, a reserved bit and the text opcode, and 0x83 is FIN with
  // the unassigned opcode 3. The 0x80 after them means masked with length 0, and the four zero
  // bytes are the mask key, so nothing else in the frame is at fault.
  struct Case {
    std::string name, wire;
    uint16_t code;
  } cases[] = {
      {"unmasked client frame", EncodeFrame(Opcode::Text, "x"), CloseProtocolError},
      {"reserved bit", std::string{char(0xC1), char(0x80), 0, 0, 0, 0}, CloseProtocolError},
      {"unknown opcode", std::string{char(0x83), char(0x80), 0, 0, 0, 0}, CloseProtocolError},
      {"long control frame", masked(Opcode::Ping, std::string(126, 'p')), CloseProtocolError},
      {"fragmented control frame", masked(Opcode::Ping, "p", false), CloseProtocolError},
      {"continuation alone", masked(Opcode::Continuation, "x"), CloseProtocolError},
      {"message inside a message", masked(Opcode::Text, "a", false) + masked(Opcode::Text, "b"), CloseProtocolError},
      {"declared too long", header64k, CloseTooBig},
      {"one byte too long", masked(Opcode::Text, std::string(MaxMessage + 1, 'x')), CloseTooBig},
      {"fragments too long",
       masked(Opcode::Text, std::string(MaxMessage, 'x'), false) + masked(Opcode::Continuation, "y"), CloseTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(true);
    std::vector<Message> out;
    auto fed = r.Feed(c.wire, out);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().code, c.code);
    EXPECT_FALSE(r.Feed(masked(Opcode::Text, "later"), out));  // stays failed
  }
  // Exactly MaxMessage bytes still pass; together with the case of one byte more this pins the
  // limit from both sides.
  Reader exact(true);
  std::vector<Message> out;
  EXPECT_TRUE(exact.Feed(masked(Opcode::Text, std::string(MaxMessage, 'x')), out));
  // Servers must not mask.
  Reader client(false);
  EXPECT_FALSE(client.Feed(masked(Opcode::Text, "x"), out));
}

TEST(WSCodec, PeerCloseFramesByTheRules) {
  // Puts the code in network byte order before the reason: 1000 is 0x03E8, so the payload starts
  // with the bytes 03 E8.
  auto code = [](uint16_t c, std::string_view reason = "") {
    return std::string{char(c >> 8), char(c & 0xFF)} + std::string(reason);
  };
  struct Case {
    std::string name, payload;
    uint16_t want;  // the code read, or the fault's code
    bool fault;
  } cases[] = {
      {"no payload", "", CloseNoStatus, false},
      {"normal", code(1000), 1000, false},
      {"going away with a reason", code(1001, "bye"), 1001, false},
      {"internal error", code(1011), 1011, false},
      {"try again later", code(1013), 1013, false},
      {"library range", code(3000), 3000, false},
      {"application range", code(4999, "é"), 4999, false},
      {"one byte", std::string(1, char(0x03)), CloseProtocolError, true},
      {"zero", code(0), CloseProtocolError, true},
      {"below the range", code(999), CloseProtocolError, true},
      {"reserved 1004", code(1004), CloseProtocolError, true},
      {"no status on the wire", code(1005), CloseProtocolError, true},
      {"abnormal on the wire", code(1006), CloseProtocolError, true},
      {"TLS failure on the wire", code(1015), CloseProtocolError, true},
      {"unassigned 2999", code(2999), CloseProtocolError, true},
      {"past the range", code(5000), CloseProtocolError, true},
      {"reason not UTF-8", code(1000, "\xff\xfe"), CloseInvalidData, true},
      {"reason with a cut sequence", code(1000, "\xc3"), CloseInvalidData, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadClose(c.payload);
    ASSERT_EQ(!got, c.fault);
    // One column serves both outcomes: the peer's own code when the payload is accepted, otherwise
    // the code to close with because the payload broke a rule.
    EXPECT_EQ(got ? got->first : got.error().code, c.want);
  }
}

TEST(WSCodec, ClosePayloads) {
  EXPECT_EQ(ParseClose(ClosePayload(4401, "auth failed")), (std::pair<uint16_t, std::string>{4401, "auth failed"}));
  EXPECT_EQ(ParseClose("").first, CloseNoStatus);
  // A long reason is cut to fit a control frame, on a character boundary.
  std::string reason;
  // The 100 characters take 200 bytes in UTF-8, but a control frame holds 125, of which the code
  // takes two. At most 61 whole characters fit in the remaining 123, giving 124 bytes; a cut
  // through a character would show as an odd size.
  for (int i = 0; i < 100; ++i) reason += "é";
  std::string p = ClosePayload(1000, reason);
  EXPECT_LE(p.size(), 125u);
  EXPECT_EQ(p.size() % 2, 0u);  // two code bytes and whole two-byte characters
}

}  // namespace
