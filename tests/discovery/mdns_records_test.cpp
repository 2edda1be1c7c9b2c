/*
 * Checks how a service description becomes mDNS records, and how those records answer queries,
 * announce, probe, say goodbye and reveal a name conflict. It works on plain message values
 * without a socket: one helper describes a service, another expands it with an interface address,
 * and a third wraps a single question. Tests pick records by their position in the expanded list,
 * so the order checked in the first test carries the others.
 */
#include <gtest/gtest.h>

#include "wire_bytes.h"

#include "discovery/mdns_records.h"

namespace orvo::discovery {
namespace {

using testing::Bytes;
using testing::Label;

ServiceSpec Spec() { return ServiceSpec{"Den", "_orvo-server._tcp", "local", "box", {"a=1"}, {}, 41400, {}}; }

// The order is: PTR from the service type list to the type, PTR from the type to the instance,
// SRV, TXT, and one A per address. Indexes such as Records()[3] in the tests below rely on it.
std::vector<Record> Records() { return ServiceRecords(Spec(), {{192, 168, 1, 20}}); }

Message Query(Name name, uint16_t type, uint16_t id = 0) {
  Message q;
  q.id = id;
  q.questions.push_back({std::move(name), type, kClassIN, false});
  return q;
}

std::vector<uint16_t> Types(const std::vector<Record>& rs) {
  std::vector<uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

TEST(MdnsRecordsTest, ServiceRecordsNameEverything) {
  auto rs = Records();
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(NameText(rs[0].name), "_services._dns-sd._udp.local");
  EXPECT_EQ(NameText(rs[0].target), "_orvo-server._tcp.local");
  EXPECT_EQ(NameText(rs[1].target), "Den._orvo-server._tcp.local");
  EXPECT_EQ(NameText(rs[2].srv.target), "box.local");
  EXPECT_EQ(rs[2].srv.port, 41400);
  EXPECT_EQ(rs[3].txt, std::vector<std::string>{"a=1"});
  EXPECT_EQ(rs[4].a, (IPv4{192, 168, 1, 20}));
  // The service's own addresses win over the interface's.
  ServiceSpec own = Spec();
  // Two own addresses give 4 + 2 = 6 records; adding the interface's address as well would give 7,
  // and using it instead would give 5.
  own.addrs = {{10, 0, 0, 1}, {10, 0, 0, 2}};
  EXPECT_EQ(ServiceRecords(own, {{192, 168, 1, 20}}).size(), 6u);
}

TEST(MdnsRecordsTest, TextAnnouncementMatchesHandBuiltBytes) {
  // The class 0x8001 is IN with the cache-flush bit set, since the instance's text has a single
  // owner. The TTL 0x1194 is 4500, and the data length 4 is the length byte plus the three
  // characters of a=1.
  std::string want = Bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + Label("Den") + Label("_orvo-server") +
                     Label("_tcp") + Label("local") + Bytes({0, 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 4}) + Label("a=1");
  EXPECT_EQ(Encode(Announcement({Records()[3]})), want);
}

TEST(MdnsRecordsTest, BrowseAnswerCarriesServiceDetails) {
  auto answer = AnswerQuery(Query(ServiceTypeName(Spec()), rrtype::PTR), Records(), false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_EQ(answer->id, 0);
  EXPECT_TRUE(answer->questions.empty());
  EXPECT_EQ(Types(answer->answers), std::vector<uint16_t>{rrtype::PTR});
  // Several hosts may offer the same service type, so the PTR must not flush their entries from a
  // listener's cache. The SRV record belongs to this instance alone and does flush.
  EXPECT_FALSE(answer->answers[0].cacheFlush);
  EXPECT_EQ(Types(answer->additionals), (std::vector<uint16_t>{rrtype::SRV, rrtype::A, rrtype::TXT}));
  EXPECT_TRUE(answer->additionals[0].cacheFlush);
}

TEST(MdnsRecordsTest, AnswersByNameAndType) {
  struct Case {
    const char* what;
    Name name;
    uint16_t type;
    std::vector<uint16_t> answers;
    std::vector<uint16_t> additionals;
  };
  Name instance = InstanceName(Spec());
  std::vector<Case> cases = {
      {"service types", Name{"_services", "_dns-sd", "_udp", "local"}, rrtype::PTR, {rrtype::PTR}, {}},
      {"SRV brings the address", instance, rrtype::SRV, {rrtype::SRV}, {rrtype::A}},
      {"TXT alone", instance, rrtype::TXT, {rrtype::TXT}, {}},
      {"ANY of the instance", instance, rrtype::ANY, {rrtype::SRV, rrtype::TXT}, {rrtype::A}},
      {"host address", Name{"BOX", "local"}, rrtype::A, {rrtype::A}, {}},
      {"no AAAA", Name{"box", "local"}, rrtype::AAAA, {}, {}},
      {"another service", Name{"_http", "_tcp", "local"}, rrtype::PTR, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = AnswerQuery(Query(c.name, c.type), Records(), false);
    // With nothing to say there must be no message at all, not one with an empty answer section.
    if (c.answers.empty()) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(Types(answer->answers), c.answers);
    EXPECT_EQ(Types(answer->additionals), c.additionals);
  }
  // A response is never answered.
  Message resp = Query(instance, rrtype::ANY);
  resp.flags = kFlagResponse;
  EXPECT_FALSE(AnswerQuery(resp, Records(), false));
}

TEST(MdnsRecordsTest, KnownAnswersAreSuppressedWhileFresh) {
  Message q = Query(ServiceTypeName(Spec()), rrtype::PTR);
  q.answers.push_back(Records()[1]);
  EXPECT_FALSE(AnswerQuery(q, Records(), false));
  // The querier's copy now has less than half its TTL left, so it no longer counts as known,
  // although its data is unchanged.
  q.answers[0].ttl = kOtherTTL / 2 - 1;  // about to expire: answered again
  EXPECT_TRUE(AnswerQuery(q, Records(), false));
}

TEST(MdnsRecordsTest, LegacyQueriersGetTheirIdQuestionsAndShortTTLs) {
  Message q = Query(InstanceName(Spec()), rrtype::SRV, 0xBEEF);
  // The last argument marks a legacy querier, an ordinary DNS client that matches replies by id
  // and question. It would take the cache-flush bit for part of the class, so that bit has to be
  // clear in both sections.
  auto answer = AnswerQuery(q, Records(), true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 0xBEEF);
  ASSERT_EQ(answer->questions.size(), 1u);
  for (const auto* s : {&answer->answers, &answer->additionals}) {
    for (const auto& r : *s) {
      EXPECT_LE(r.ttl, kLegacyTTL);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
}

TEST(MdnsRecordsTest, ProbeAndGoodbye) {
  // One ANY question covers the SRV and TXT records together, and both travel in the authority
  // section as the data this host proposes for the name. The A record is left out, as its name is
  // the host's and not the instance's.
  Message probe = ProbeMessage(Records());
  ASSERT_EQ(probe.questions.size(), 1u);
  EXPECT_EQ(NameText(probe.questions[0].name), "Den._orvo-server._tcp.local");
  EXPECT_EQ(probe.questions[0].type, rrtype::ANY);
  EXPECT_TRUE(probe.questions[0].unicastResponse);
  EXPECT_EQ(Types(probe.authorities), (std::vector<uint16_t>{rrtype::SRV, rrtype::TXT}));
  EXPECT_FALSE(probe.IsResponse());

  Message bye = Goodbye(Records());
  EXPECT_EQ(Types(bye.answers), (std::vector<uint16_t>{rrtype::PTR, rrtype::PTR, rrtype::SRV, rrtype::TXT}));
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(MdnsRecordsTest, ConflictsOnlyWithOtherDataForTheInstanceName) {
  auto ours = Records();
  auto respond = [](Record r) {
    Message m;
    m.flags = kFlagResponse;
    m.answers.push_back(std::move(r));
    return m;
  };
  // Same name and type as our SRV record but another port: somebody else claims the instance name.
  Record other = ours[2];
  other.srv.port = 1;
  EXPECT_TRUE(ConflictsWith(respond(other), ours));
  EXPECT_FALSE(ConflictsWith(respond(ours[2]), ours));  // our own announcement
  // The port still differs here, so only the zero TTL keeps this from being a conflict.
  other.ttl = 0;
  EXPECT_FALSE(ConflictsWith(respond(other), ours));  // a goodbye
  Record elsewhere = ours[2];
  elsewhere.name[0] = "Attic";
  elsewhere.srv.port = 1;
  EXPECT_FALSE(ConflictsWith(respond(elsewhere), ours));
}

}  // namespace
}  // namespace orvo::discovery
