/*
 * Runs the frame codec against an in-memory stream. Frames are written into a Buffer, or raw bytes
 * are planted in its string, and ReadFrame takes them back out of the same object. Writes append
 * at the end while reads advance a position of their own, so frames come back in the order they
 * went in. The tests also check the size of each write and how far a refused read got.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orvo::wire {
namespace {

// An in-memory stream: what is written, and what reads take (a few bytes at a time, so the
// codec must gather).
struct Buffer : Reader, Writer {
  std::string data;
  std::size_t pos = 0;
  std::vector<std::size_t> writes;  // the size of each write

  base::Result<void> WriteAll(std::string_view b) override {
    writes.push_back(b.size());
    data.append(b);
    return {};
  }
  base::Result<std::size_t> ReadSome(std::span<char> into) override {
    // At most 3 bytes per call, so even the 4-byte header takes two reads. Once pos reaches the
    // end of data the result is 0, which is all the codec gets to tell it that the stream has
    // ended.
    std::size_t n = std::min({into.size(), data.size() - pos, std::size_t(3)});
    std::copy_n(data.data() + pos, n, into.data());
    pos += n;
    return n;
  }
};

TEST(Frame, LargestPayloadIsWrittenWithItsHeaderFirst) {
  Buffer b;
  ASSERT_TRUE(WriteRawFrame(b, 7, std::string(65535, 'x')));
  ASSERT_EQ(b.writes, (std::vector<std::size_t>{4, 65535}));
  // One type byte, then the length in three bytes, high byte first: 65535 is 00 ff ff. The
  // explicit 4 keeps the zero byte from ending the string early.
  EXPECT_EQ(b.data.substr(0, 4), std::string("\x07\x00\xff\xff", 4));
  auto f = ReadFrame(b);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->type, 7);
  EXPECT_EQ(f->payload.size(), 65535u);
}

TEST(Frame, PayloadAboveTheLimitWritesNothing) {
  Buffer b;
  auto r = WriteRawFrame(b, 1, std::string(65536, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPayloadTooLarge));
  EXPECT_EQ(r.error().Message(), "wire: payload exceeds MaxPayload");
  EXPECT_TRUE(b.data.empty());
}

TEST(Frame, ReadRefusesOrCutsBadFrames) {
  struct Case {
    std::string bytes;
    const base::Sentinel* err;
    std::size_t consumed;  // bytes read before the refusal
  };
  const Case cases[] = {
      {std::string("\x01\x01\x00\x00", 4) + std::string(100, 'x'), &ErrPayloadTooLarge, 4},  // 65,536
      {std::string("\x01\xff\xff\xff", 4), &ErrPayloadTooLarge, 4},
      {std::string("\x02\x00\x00\x0a", 4) + "12345", &ErrShortRead, 9},  // 10 announced, 5 sent
      {std::string("\x02\x00", 2), &ErrShortRead, 2},
      {"", &ErrShortRead, 0},
  };
  for (const auto& c : cases) {
    Buffer b;
    b.data = c.bytes;
    auto f = ReadFrame(b);
    ASSERT_FALSE(f) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(f.error().Is(*c.err)) << f.error().Message();
    // A length over the limit is refused on the header alone, leaving the 100 payload bytes
    // unread; a cut frame is drained, 4 + 5 = 9.
    EXPECT_EQ(b.pos, c.consumed);
  }
}

TEST(Frame, JSONRoundTripAndEmptyPayload) {
  Buffer b;
  ASSERT_TRUE(WriteFrame(b, 1, boost::json::object{{"v", 1}, {"relayToken", "t\u00e9"}}));
  ASSERT_TRUE(WriteRawFrame(b, 9, ""));
  auto f = ReadFrame(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 1);
  EXPECT_EQ(boost::json::parse(f->payload).at("relayToken").as_string(), "t\u00e9");
  auto empty = ReadFrame(b);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, 9);
  EXPECT_EQ(empty->payload, "");
  EXPECT_EQ(b.writes.back(), 4u);  // an empty payload is no second write
}

}  // namespace
}  // namespace orvo::wire
