// The LAN class and the peer class: peer × "lanNetworks" × "treatWanIpAsLan" × observed public
// address × relayed. Peers are inputs only; nothing is sent anywhere.
#include <gtest/gtest.h>

#include "api/lan.h"
#include "api_fixture.h"
#include "store/prefs.h"
#include "stub_request.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

TEST(LanClass, Table) {
  APIFixture f;
  // Declared before `lan`, whose callback captures it by reference and reads whatever it holds at
  // the time of the call.
  std::string observed;
  store::StorePrefs prefs(f.st());
  LanCheck lan(prefs, [&observed] { return observed; });
  struct Case {
    std::string peer;
    bool relayed;
    std::string lanNetworks;    // the stored preference
    std::string treatWanAsLan;  // stored text; "" = the default (on)
    std::string observed;
    bool want;
  } cases[] = {
      {"127.0.0.1:5000", false, "", "", "", true},
      {"[::1]:5000", false, "", "", "", true},
      {"127.0.0.1:5000", true, "", "", "", false},
      {"192.168.1.20:5000", true, "", "", "", false},
      {"192.168.1.20:5000", false, "", "", "", true},
      {"10.1.2.3:1", false, "", "", "", true},
      {"172.16.0.9:1", false, "", "", "", true},
      {"172.32.0.9:1", false, "", "", "", false},
      {"169.254.3.3:1", false, "", "", "", true},
      {"[fd00::5]:1", false, "", "", "", true},
      {"[fe80::1]:1", false, "", "", "", true},
      {"[::ffff:192.168.1.20]:1", false, "", "", "", true},
      {"203.0.113.9:1", false, "", "", "", false},
      {"not-an-address:1", false, "", "", "", false},
      {"", false, "", "", "", false},
      // The observed public address counts while "treatWanIpAsLan" is on, with or without a port.
      {"203.0.113.9:1", false, "", "", "203.0.113.9", true},
      {"203.0.113.9:1", false, "", "", "203.0.113.9:41400", true},
      {"[::ffff:203.0.113.9]:1", false, "", "", "203.0.113.9", true},
      {"203.0.113.9:1", false, "", "0", "203.0.113.9", false},
      {"203.0.113.9:1", false, "", "", "203.0.113.10", false},
      {"203.0.113.9:1", false, "", "", "garbage", false},
      // A list replaces the private ranges.
      {"198.51.100.7:1", false, "198.51.100.0/24", "", "", true},
      {"192.168.1.20:1", false, "198.51.100.0/24", "", "", false},
      {"192.168.1.20:1", false, "198.51.100.0/24, 192.168.1.20", "", "", true},
      {"[2001:db8::7]:1", false, "2001:db8::/32", "", "", true},
      {"127.0.0.1:1", false, "198.51.100.0/24", "", "", true},
      {"192.168.1.20:1", true, "192.168.0.0/16", "", "", false},
      // A list that does not parse leaves loopback and the observed address only.
      {"192.168.1.20:1", false, "not a network", "", "", false},
      {"127.0.0.1:1", false, "not a network", "", "", true},
      {"203.0.113.9:1", false, "not a network", "", "203.0.113.9", true},
  };
  base::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + (c.relayed ? " relayed" : "") + " lan=" + c.lanNetworks + " treat=" + c.treatWanAsLan +
                 " observed=" + c.observed);
    // Both preferences are written for every row, even when empty, so that nothing carries over
    // from the row before. A failed write stops the test, because later rows would run on old
    // values.
    ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:lanNetworks", c.lanNetworks));
    ASSERT_TRUE(f.st().SetCloudState(ctx, "pref:treatWanIpAsLan", c.treatWanAsLan));
    // The same LanCheck is used throughout, so it must notice changed preferences and a changed
    // public address between calls.
    observed = c.observed;
    StubRequest r(c.peer, c.relayed);
    EXPECT_EQ(lan.IsLan(r), c.want);
  }
}

TEST(PeerClass, Table) {
  struct Case {
    std::string peer;
    bool relayed;
    std::string want;
  } cases[] = {
      {"127.0.0.1:9", false, "Loopback"}, {"[::1]:9", false, "Loopback"},
      {"127.0.0.1:9", true, "Relay"},     {"192.168.0.4:9", false, "LAN"},
      {"[fe80::2]:9", false, "LAN"},      {"169.254.9.9:9", false, "LAN"},
      {"8.8.8.8:9", false, "WAN"},        {"", false, "WAN"},
      {"[2001:db8::1]:9", false, "WAN"},
  };
  for (const auto& c : cases) {
    StubRequest r(c.peer, c.relayed);
    EXPECT_EQ(LanCheck::PeerClass(r), c.want) << c.peer;
  }
}

}  // namespace
