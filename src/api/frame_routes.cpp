// The frame's own routes: health, the public server identity and the owner's about page.
#include <boost/json/value.hpp>

#include "api/reply.h"
#include "api/server.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "hostinfo/hostinfo.h"
#include "identity/identity.h"

namespace orvo::api {

// Decides from the method and target alone. The query is cut off first, so "/healthz?x=1" matches
// while "/healthz/" does not; a target without "?" is compared whole.
bool Server::AnswersAtOnce(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return (method == "GET" || method == "HEAD") && path == "/healthz";
}

// The commit goes in even when it is empty, unlike in the identity and about replies, which leave
// the key out.
std::string Server::healthzText() const {
  JSONMap m;
  m["status"] = "ok";
  m["service"] = "orvo-server";
  m["version"] = build_.Version;
  m["commit"] = build_.Commit;
  return base::WriteJSONHTMLSafe(SortedObject(std::move(m)));
}

void Server::handleHealthz(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  writeJSONText(w, 200, healthz_);
}

void Server::handleServerIdentity(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  // Read once, so that claimed, serverHash and directZone in one reply all describe the same
  // credential.
  auto cred = cfg_.ClaimedCredential();
  JSONMap m;
  m["serverId"] = id_.serverID;
  m["name"] = cfg_.ServerName();
  m["version"] = build_.Version;
  m["port"] = currentPort();
  m["claimed"] = cred != nullptr;
  // An unclaimed server answers with its own hash, and the reply then has no directZone.
  m["serverHash"] = cred ? cred->serverHash : selfHash_;
  if (!build_.Commit.empty()) m["commit"] = build_.Commit;
  if (cred) m["directZone"] = cred->directZone;
  writeJSON(w, 200, SortedObject(std::move(m)));
}

void Server::handleAbout(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  // A start time of 0 counts as not given, and the process's own start stands in for it.
  auto started = build_.StartedAtMs != 0
                     ? std::chrono::system_clock::time_point(std::chrono::milliseconds(build_.StartedAtMs))
                     : processStart_;
  auto startedSec = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  // Measured from the unrounded start and then cut to whole seconds: a start at 1,500 ms seen at
  // 3,400 ms gives startedAt second 1 and an uptime of 1.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started).count();
  auto facts = hostinfo::Get();
  JSONMap m;
  m["version"] = build_.Version;
  m["os"] = facts.os;
  m["arch"] = facts.arch;
  m["docker"] = hostinfo::InContainer();
  m["startedAt"] = base::FormatRFC3339(startedSec);
  m["uptimeSeconds"] = uptime;
  if (!build_.Commit.empty()) m["commit"] = build_.Commit;
  if (!build_.BuildDate.empty()) m["buildDate"] = build_.BuildDate;
  writeJSON(w, 200, SortedObject(std::move(m)));
}

}  // namespace orvo::api
