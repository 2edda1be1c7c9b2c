// The heartbeat: every five minutes (sooner after a kick or a change of port or LAN addresses)
// the server tells the cloud how it can be reached, and the cloud answers with its own view.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timer.h"
#include "base/wake.h"
#include "cloud/client.h"

namespace orvo::cloud {

// Heartbeat inputs taken from the preferences.
struct Extras {
  std::string Name;
  std::string Interface;  // the preferred network interface; empty: all
  bool HTTPSRequired = false;
  bool RelayEnabled = true;
  std::vector<std::string> CustomConnections;
  int64_t PublicPort = 0;          // 0: none
  std::string NATMethod = "none";  // empty is sent as "none"
};

// The cloud's verdict on direct reachability.
struct Reachability {
  std::optional<bool> DirectOK;
  std::string CheckedAt;
  std::string Error;      // left out of the JSON when empty
  std::string ProbedURI;  // left out of the JSON when empty

  bool Known() const { return DirectOK.has_value() && !CheckedAt.empty(); }
  bool operator==(const Reachability&) const = default;
  boost::json::value ToJSON() const;
  static base::Result<Reachability> FromJSON(const boost::json::value& v);
};

// The cloud's answer to a heartbeat.
struct StatusResult {
  std::optional<std::string> ObservedPublicAddress;
  Reachability Reach;
  bool RelayAssigned = false;
  std::string RelayEndpoint;
  std::string GrantsCursorLatest;
  bool CertRenewalDue = false;
  std::string WatchStateCursorLatest;
};

// What the heartbeat asks of its owner; each may be absent.
struct StatusHooks {
  std::function<bool()> HTTPSReady;
  std::function<Extras(const base::Context&)> GetExtras;  // given 5 s
  std::function<void(const StatusResult&)> OnResult;
  std::function<void()> OnGone;  // the cloud no longer knows this server
};

// One heartbeat request (one retry with a fresh token after a 401).
base::Result<StatusResult> PutStatus(const base::Context& ctx, Client& client, int port,
                                     const std::vector<std::string>& localAddresses, bool httpsReady,
                                     const Extras& extras);

// Whether err is the cloud's answer that it does not know this server.
bool IsServerGone(const base::Error& err);

struct HeartbeatOptions {
  std::function<int()> port;           // the current listening port
  std::vector<std::string> advertise;  // the configured LAN-address override list
  base::Wake* kick = nullptr;          // beats at once when woken; absent: no kicks
  StatusHooks hooks;
  base::Timer* timer = nullptr;  // the steady timer when absent
};

// The wait after n failures in a row (n of 1 or more): min(75 s * 2^(n-1), 900 s). The heartbeat
// adds its jitter; the certificate renewal backs off the same way.
std::chrono::seconds FailureBackoff(int failures);

// Beats at once, then every 300-330 s; after n failures in a row min(75 s * 2^(n-1), 900 s)
// plus jitter. A kick beats at once; a changed port or address list is noticed within 60 s.
// Returns when ctx ends.
void RunHeartbeat(const base::Context& ctx, Client& client, const base::Logger& log, HeartbeatOptions opts);

}  // namespace orvo::cloud
