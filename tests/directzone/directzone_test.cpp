/*
 * Checks how addresses become host name labels, which addresses count as local, and how a
 * comma-separated list of connections is split. The tests call the functions directly; the one
 * that reads the real interfaces can check only general rules.
 */
#include "directzone/directzone.h"

#include <gtest/gtest.h>

namespace dz = orvo::directzone;

TEST(EncodeIP, LabelsAndFailures) {
  struct Case {
    const char* ip;
    const char* label;  // null: fails
    const orvo::base::Sentinel* err;
  };
  // A mapped IPv4 address gives the plain IPv4 label, and IPv6 is shortened first, so both
  // spellings of 2001:db8::1 share one label. A zone has its own error.
  const Case cases[] = {
      {"192.168.1.20", "192-168-1-20", nullptr},   {"::ffff:10.0.0.7", "10-0-0-7", nullptr},
      {"2001:db8::1", "2001-db8--1", nullptr},     {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001-db8--1", nullptr},
      {"fe80::1%eth0", nullptr, &dz::ErrZoned},    {"", nullptr, &dz::ErrNotEncodable},
      {"host.lan", nullptr, &dz::ErrNotEncodable}, {"1.2.3", nullptr, &dz::ErrNotEncodable},
  };
  for (const Case& c : cases) {
    auto r = dz::EncodeIP(c.ip);
    if (c.label) {
      ASSERT_TRUE(r) << c.ip << ": " << r.error().Message();
      EXPECT_EQ(*r, c.label) << c.ip;
    } else {
      ASSERT_FALSE(r) << c.ip;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.ip << ": " << r.error().Message();
    }
  }
}

TEST(IsLanAddress, PrivateIPv4Only) {
  // The 172 range is tested at its edges: 16 and 31 are in, 15 and 32 are out. Private IPv6 and
  // loopback do not count.
  for (const char* yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "::ffff:192.168.1.1"})
    EXPECT_TRUE(dz::IsLanAddress(yes)) << yes;
  for (const char* no : {"172.32.0.1", "172.15.0.1", "8.8.8.8", "127.0.0.1", "fd00::1", "::1", "", "lan", " 10.0.0.1"})
    EXPECT_FALSE(dz::IsLanAddress(no)) << no;
}

TEST(LocalAddresses, ConfiguredListWinsAndIsFiltered) {
  auto got = dz::LocalAddresses({" 192.168.1.5 ", "8.8.8.8", "bad", "::ffff:10.0.0.2", "192.168.1.5", "10.9.9.9"}, "");
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.5", "10.0.0.2", "10.9.9.9"}));
  // A configured list with nothing usable yields nothing, never the interfaces.
  EXPECT_TRUE(dz::LocalAddresses({"8.8.8.8"}, "").empty());
}

TEST(LocalAddresses, InterfacesArePrivateSortedAndCapped) {
  auto got = dz::LocalAddresses({}, "");
  EXPECT_LE(got.size(), 8u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const std::string& a : got) EXPECT_TRUE(dz::IsLanAddress(a)) << a;
  EXPECT_TRUE(dz::LocalAddresses({}, "no-such-interface0").empty());
}

TEST(ComposeCustomConnections, TrimsDropsRepeatsAndCaps) {
  // The second "a" is a repeat after trimming, and the empty entry is dropped.
  EXPECT_EQ(dz::ComposeCustomConnections("a, b,, a ,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(dz::ComposeCustomConnections("").empty());
  EXPECT_EQ(dz::ComposeCustomConnections("1,2,3,4,5,6,7,8,9,10"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}
