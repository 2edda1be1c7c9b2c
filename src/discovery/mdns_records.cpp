/*
 * Builds the DNS records of one service and the messages made from them, keeping no state.
 * ServiceRecords lays the records out in a fixed order, with the SRV at index 2 and the TXT at
 * index 3, and ProbeMessage and ConflictsWith rely on that index, so they need the full list,
 * while Announcement also takes a part of it. AnswerQuery matches a query against the same list.
 * SameData decides there and in the conflict check whether two records agree.
 */
#include "discovery/mdns_records.h"

#include <algorithm>

namespace orvo::discovery {

namespace {

Name Split(std::string_view dotted) {
  Name out;
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    // Empty pieces are dropped, so a domain given as "local." yields the one label local.
    if (dot > start) out.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

Name Join(Name a, const Name& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Several hosts may hold a PTR under the same name, so a cache-flush bit on it would make
// listeners drop the others' entries.
bool Unique(uint16_t type) { return type != rrtype::PTR; }

Record Make(Name name, uint16_t type, uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  r.cacheFlush = Unique(type);
  return r;
}

bool Contains(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return x.SameData(r); });
}

}  // namespace

Name ServiceTypeName(const ServiceSpec& s) { return Join(Split(s.type), Split(s.domain)); }
// The instance goes in whole and is not split, as a display name such as My.Server is one label.
Name InstanceName(const ServiceSpec& s) { return Join(Name{s.instance}, ServiceTypeName(s)); }
Name HostName(const ServiceSpec& s) { return Join(Name{s.host}, Split(s.domain)); }

std::vector<Record> ServiceRecords(const ServiceSpec& s, const std::vector<IPv4>& ifaceAddrs) {
  std::vector<Record> out;
  Record types = Make(Join(Name{"_services", "_dns-sd", "_udp"}, Split(s.domain)), rrtype::PTR, kOtherTTL);
  types.target = ServiceTypeName(s);
  out.push_back(std::move(types));
  Record ptr = Make(ServiceTypeName(s), rrtype::PTR, kOtherTTL);
  ptr.target = InstanceName(s);
  out.push_back(std::move(ptr));
  Record srv = Make(InstanceName(s), rrtype::SRV, kHostTTL);
  srv.srv.port = s.port;
  srv.srv.target = HostName(s);
  out.push_back(std::move(srv));
  Record txt = Make(InstanceName(s), rrtype::TXT, kOtherTTL);
  txt.txt = s.txt;
  out.push_back(std::move(txt));
  for (const IPv4& addr : s.addrs.empty() ? ifaceAddrs : s.addrs) {
    Record a = Make(HostName(s), rrtype::A, kHostTTL);
    a.a = addr;
    out.push_back(std::move(a));
  }
  return out;
}

Message ProbeMessage(const std::vector<Record>& records) {
  Message m;
  const Record& srv = records.at(2);
  m.questions.push_back(Question{srv.name, rrtype::ANY, kClassIN, true});
  for (const auto& r : records) {
    if (SameName(r.name, srv.name)) {
      Record copy = r;
      // A probe is a query, and the cache-flush bit has its meaning in responses.
      copy.cacheFlush = false;
      m.authorities.push_back(std::move(copy));
    }
  }
  return m;
}

Message Announcement(const std::vector<Record>& records) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = records;
  return m;
}

Message Goodbye(const std::vector<Record>& records) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  for (const auto& r : records) {
    if (r.type == rrtype::A) continue;
    Record copy = r;
    copy.ttl = 0;
    m.answers.push_back(std::move(copy));
  }
  return m;
}

std::optional<Message> AnswerQuery(const Message& query, const std::vector<Record>& records, bool legacy) {
  if (query.IsResponse() || query.Opcode() != 0) return std::nullopt;
  Message out;
  out.flags = kFlagResponse | kFlagAuthoritative;
  auto known = [&](const Record& r) {
    // A service PTR with TTL 4500 is left out if the querier still holds it for 2250 s or more; at
    // 2249 s it is sent again to refresh it.
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return k.SameData(r) && k.ttl >= r.ttl / 2; });
  };
  for (const auto& q : query.questions) {
    if (q.klass != kClassIN && q.klass != rrtype::ANY) continue;
    for (const auto& r : records) {
      if (!SameName(r.name, q.name) || (q.type != rrtype::ANY && q.type != r.type)) continue;
      // Two questions can match the same record, for instance an ANY and an SRV question for the
      // instance; Contains keeps it to one copy.
      if (!known(r) && !Contains(out.answers, r)) out.answers.push_back(r);
    }
  }
  if (out.answers.empty()) return std::nullopt;

  // What a browser asks next: the SRV, TXT and address behind a PTR, the address behind an SRV.
  auto addExtra = [&](const Record& r) {
    if (!Contains(out.answers, r) && !Contains(out.additionals, r)) out.additionals.push_back(r);
  };
  auto addAddresses = [&](const Name& host) {
    for (const auto& r : records) {
      if (r.type == rrtype::A && SameName(r.name, host)) addExtra(r);
    }
  };
  for (const auto& ans : std::vector<Record>(out.answers)) {
    if (ans.type == rrtype::SRV) addAddresses(ans.srv.target);
    if (ans.type != rrtype::PTR) continue;
    for (const auto& r : records) {
      // For the type enumeration PTR the target is the service type, whose record here is a PTR,
      // so this test leaves nothing to add.
      if (r.type == rrtype::PTR || !SameName(r.name, ans.target)) continue;
      addExtra(r);
      if (r.type == rrtype::SRV) addAddresses(r.srv.target);
    }
  }

  if (legacy) {
    out.id = query.id;
    out.questions = query.questions;
    for (auto* section : {&out.answers, &out.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTTL);
        r.cacheFlush = false;
      }
    }
  }
  return out;
}

bool ConflictsWith(const Message& response, const std::vector<Record>& ours) {
  if (!response.IsResponse()) return false;
  const Name& instance = ours.at(2).name;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) {
      // A TTL of 0 is a goodbye, which gives the name up rather than claiming it.
      if (r.ttl == 0 || !SameName(r.name, instance)) continue;
      // Our own data coming back, as multicast loopback delivers it, matches and is no conflict.
      if (!Contains(ours, r)) return true;
    }
  }
  return false;
}

}  // namespace orvo::discovery
