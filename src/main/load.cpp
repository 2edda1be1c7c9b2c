#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"
#include "main/commands.h"

namespace orvo::cmd {

namespace {

// A private IPv4 address (10/8, 172.16/12, 192.168/16), also in its IPv4-mapped IPv6 form.
bool isLanAddress(std::string_view text) {
  std::string s(text);
  uint8_t v4[4];
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!std::equal(std::begin(mapped), std::end(mapped), v6.s6_addr)) return false;
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, v4);
  } else if (::inet_pton(AF_INET, s.c_str(), v4) != 1) {
    return false;
  }
  return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168);
}

}  // namespace

base::Result<Loaded> load(const base::Logger& log) {
  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return base::Fail(dataDir.error());
  auto cfg = config::Load(*dataDir);
  if (!cfg) return base::Fail(cfg.error());
  auto id = identity::Load((*cfg)->IdentityDir());
  if (!id) return base::Fail(id.error());
  log.info("data dir", {{"path", (*cfg)->dataDir}, {"serverId", id->serverID}});
  for (const std::string& addr : (*cfg)->server.advertiseAddresses)
    if (!isLanAddress(base::TrimSpace(addr)))
      log.warn("advertise address ignored: not a private IPv4", {{"addr", addr}});
  return Loaded{std::move(*cfg), std::move(*id)};
}

}  // namespace orvo::cmd
