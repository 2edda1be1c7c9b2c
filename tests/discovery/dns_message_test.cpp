/*
 * Checks the DNS message codec from both sides: bytes written by hand pin down the exact wire
 * form, and encoding followed by decoding shows that a message survives the trip. The hand-built
 * bytes matter because a mistake shared by Encode and Decode would cancel out in a round trip. The
 * last test feeds Decode damaged input and expects an error for each case.
 */
#include <gtest/gtest.h>

#include "wire_bytes.h"

#include "discovery/dns_message.h"

namespace orvo::discovery {
namespace {

using testing::Bytes;
using testing::Label;

const Name kType{"_orvo-server", "_tcp", "local"};

TEST(DnsMessageTest, EncodesAResponseWithCompressedNames) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  Record ptr;
  ptr.name = kType;
  ptr.type = rrtype::PTR;
  ptr.ttl = 4500;
  ptr.target = Name{"Den", "_orvo-server", "_tcp", "local"};
  m.answers.push_back(ptr);

  // The header takes 12 bytes, so the first name starts at offset 12. The target is the label Den
  // (4 bytes) plus the pointer 0xC0, 12 back to that name (2 bytes), hence the data length 6. The
  // TTL 4500 is 0x1194.
  std::string want = Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + Label("_orvo-server") + Label("_tcp") +
                     Label("local") + Bytes({0, 0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 6}) + Label("Den") +
                     Bytes({0xC0, 12});
  EXPECT_EQ(Encode(m), want);

  auto back = Decode(want);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->answers.size(), 1u);
  EXPECT_TRUE(back->answers[0].SameData(ptr));
  EXPECT_EQ(back->answers[0].ttl, 4500u);
  EXPECT_TRUE(back->IsResponse());
}

TEST(DnsMessageTest, DecodesAHandBuiltQuery) {
  // The top bit of the class 0x8001 asks for a unicast reply; Decode has to split it off, so that
  // klass compares equal to kClassIN.
  std::string wire = Bytes({0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + Label("_ORVO-server") + Label("_tcp") +
                     Label("local") + Bytes({0, 0, 12, 0x80, 1});
  auto m = Decode(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_FALSE(m->IsResponse());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_TRUE(SameName(m->questions[0].name, kType));  // case-insensitive
  EXPECT_EQ(m->questions[0].type, rrtype::PTR);
  EXPECT_EQ(m->questions[0].klass, kClassIN);
  EXPECT_TRUE(m->questions[0].unicastResponse);
}

TEST(DnsMessageTest, RoundTripsEveryRecordKind) {
  Message m;
  m.id = 7;
  m.questions.push_back({Name{"Den.v2", "_orvo-server", "_tcp", "local"}, rrtype::ANY, kClassIN, false});
  Record srv;
  srv.name = m.questions[0].name;
  srv.type = rrtype::SRV;
  srv.cacheFlush = true;
  srv.ttl = 120;
  srv.srv = {0, 0, 41400, Name{"box", "local"}};
  Record txt = srv;
  txt.type = rrtype::TXT;
  // 255 characters is the longest string its one-byte length can describe.
  txt.txt = {"serverId=", "name=Den", std::string(255, 'x')};
  Record empty = txt;
  empty.txt.clear();
  Record a;
  a.name = Name{"box", "local"};
  a.type = rrtype::A;
  a.a = {127, 0, 0, 1};
  Record other = a;
  other.type = rrtype::AAAA;
  other.raw = std::string(16, '\1');
  m.authorities = {srv, txt};
  m.additionals = {empty, a, other};

  auto back = Decode(Encode(m));
  ASSERT_TRUE(back) << back.error().Message();
  // The dot inside the first label is escaped, or the four labels would read as five.
  EXPECT_EQ(NameText(back->questions[0].name), "Den\\.v2._orvo-server._tcp.local");
  ASSERT_EQ(back->authorities.size(), 2u);
  ASSERT_EQ(back->additionals.size(), 3u);
  EXPECT_TRUE(back->authorities[0].SameData(srv));
  EXPECT_TRUE(back->authorities[0].cacheFlush);
  EXPECT_TRUE(back->authorities[1].SameData(txt));
  EXPECT_TRUE(back->additionals[0].SameData(empty));
  EXPECT_TRUE(back->additionals[1].SameData(a));
  EXPECT_TRUE(back->additionals[2].SameData(other));
}

TEST(DnsMessageTest, RefusesMalformedMessages) {
  std::string header = Bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string wire;
  };
  // The forward pointer aims at offset 20 of a 22-byte message, where a zero byte would pass for
  // an empty name, so its direction alone must get it refused. The short A record is complete for
  // its stated length of 3; what is wrong is that an IPv4 address needs 4.
  for (const auto& c : std::vector<Case>{
           {"short header", Bytes({0, 0, 0})},
           {"pointer to itself", header + Bytes({0xC0, 12, 0, 1, 0, 1})},
           {"pointer forward", header + Bytes({0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0})},
           {"label past the end", header + Bytes({9, 'a', 'b'})},
           {"question cut short", header + Label("a") + Bytes({0, 0})},
           {"A record of 3 bytes", Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + Label("a") +
                                       Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
       }) {
    EXPECT_FALSE(Decode(c.wire)) << c.name;
  }
}

}  // namespace
}  // namespace orvo::discovery
