// The records of an advertised service and the messages built from them: probes,
// announcements, goodbyes and answers to queries (RFC 6762, 6763). Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "discovery/dns_message.h"
#include "discovery/platform.h"

namespace orvo::discovery {

// TTLs of RFC 6762 section 10: host-bound records 120 s, the others 75 minutes.
inline constexpr uint32_t kHostTTL = 120;
inline constexpr uint32_t kOtherTTL = 4500;
// Answers to legacy (non-5353) queriers carry at most this TTL.
inline constexpr uint32_t kLegacyTTL = 10;

// "<instance>.<type>.<domain>".
Name InstanceName(const ServiceSpec& s);
Name ServiceTypeName(const ServiceSpec& s);
Name HostName(const ServiceSpec& s);

// All records of a service on one interface: the type enumeration PTR, the service PTR, SRV,
// TXT and one A record per address (the service's own, else the interface's).
std::vector<Record> ServiceRecords(const ServiceSpec& s, const std::vector<IPv4>& ifaceAddrs);

// A probe: ANY question for the instance name (unicast-response bit set), with the SRV and
// TXT records in the authority section.
Message ProbeMessage(const std::vector<Record>& records);
// An unsolicited response with the given records (all, or the changed ones).
Message Announcement(const std::vector<Record>& records);
// The announcement with TTL 0 that withdraws the service's own records (not the host's A
// records, which belong to the machine).
Message Goodbye(const std::vector<Record>& records);

// The response to a query from the records (nullopt: nothing to say). Known answers in the
// query with at least half the TTL are left out. legacy: the querier did not send from port
// 5353, so the reply repeats its id and questions, caps TTLs and sets no cache-flush bits.
std::optional<Message> AnswerQuery(const Message& query, const std::vector<Record>& records, bool legacy);

// True when a response from elsewhere claims the instance name with other data.
bool ConflictsWith(const Message& response, const std::vector<Record>& ours);

}  // namespace orvo::discovery
