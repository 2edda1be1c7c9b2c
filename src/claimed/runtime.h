// Everything that runs only while the server is claimed: the cloud client, the TLS certificate
// and its renewal loop, the heartbeat, the grants loop, the watch-state puller and uploader, and
// the preference watcher that keeps them in step with the owner's settings. It also holds the
// cloud's latest view of the server (observed public address, reachability) for the API.
//
// Built once by the run command; activated for a claim credential (at start-up, and after a
// claim) and deactivated after an unclaim. Each activation runs fresh loops on a context of its
// own; deactivation cancels that context and never waits for the loops, so it may be called
// from one of them (the heartbeat's gone hook).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/shared_slot.h"
#include "base/timer.h"
#include "base/wake.h"
#include "cloud/client.h"
#include "cloud/heartbeat.h"
#include "config/config.h"
#include "events/bus.h"
#include "httplog/transport.h"
#include "identity/identity.h"
#include "tlsmgr/deferred.h"

namespace orvo::store {
class Store;
}

namespace orvo::claimed {

// Preference reads; a failed read gives the default.
struct Prefs {
  std::function<std::string(std::string_view key, std::string_view def)> str;
  std::function<bool(std::string_view key, bool def)> boolean;
  std::function<int64_t(std::string_view key, int64_t def)> integer;
};

// The relay tunnel, as the runtime drives it. Both may be absent (no relay).
struct Relay {
  // Runs a tunnel to the relay the cloud assigns through client until ctx ends; called on a
  // thread of the runtime's own.
  std::function<void(const base::Context& ctx, cloud::Client& client)> run;
  // Whether the tunnel is connected.
  std::function<bool()> connected;
};

struct Deps {
  base::Context ctx;  // the process context
  base::Logger log;
  const config::Config& cfg;
  const identity::Identity& id;
  store::Store& st;
  events::Bus& bus;
  tlsmgr::Deferred& tls;        // gets a new certificate manager at each activation
  httplog::RoundTripper& http;  // the cloud client's transport
  httplog::CallIDs& callIDs;
  std::string version;                // the program's version
  std::function<void()> markCloudOK;  // the verifier's record of cloud contact
  base::Wake& syncRequests;           // asks the grants loop for a sync (also the verifier's hook)
  base::Wake& watchWake;              // the uploader's wake (the store's dirty signal)
  std::function<int()> listenPort;    // absent: the configured port
  std::function<void()> onGone;       // absent: a gone answer counts as a heartbeat failure
  Prefs prefs;
  Relay relay{};
  base::Timer* timer = nullptr;  // the steady timer when absent
};

class Runtime {
 public:
  explicit Runtime(Deps deps);
  // Cancels every loop and waits for them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the claimed state; does nothing when it runs already. Fails only when the certificate
  // manager cannot be created, and then nothing runs.
  base::Result<void> Activate(const config::Credential& cred);
  // Stops the claimed state: cancels the loops, revokes the mirrored grants and clears the
  // watch-state cursor. Does nothing when inactive. Never waits for the loops.
  void Deactivate();

  bool RelayConnected() const;
  // The public address the cloud last saw; empty when none.
  std::string ObservedPublicIP() const;
  // The cloud's last known reachability verdict.
  std::optional<cloud::Reachability> Reachability() const;

 private:
  struct Generation;

  base::Result<void> start(const config::Credential& cred);
  void setRelay(const base::Context& ctx, bool on);
  void setReachability(const cloud::Reachability& verdict);
  void onResult(Generation& gen, const cloud::StatusResult& r);
  cloud::Extras extras(const base::Context& ctx) const;
  void certificateLoop(Generation& gen);
  // Asks the cloud for a certificate and installs it; false on any failure (logged).
  bool requestCertificate(Generation& gen);
  void grantsLoop(Generation& gen);
  void pullerLoop(Generation& gen);
  // Joins the threads of deactivated generations that have ended.
  void reapRetired();

  Deps d_;
  base::Timer& timer_;

  std::mutex activeMu_;  // guards current_ and retired_
  std::unique_ptr<Generation> current_;
  std::vector<std::unique_ptr<Generation>> retired_;

  std::mutex relayMu_;                                    // guards relayStop_ and relayStart_
  std::optional<base::Context> relayStop_;                // the running relay's context
  std::function<void(const base::Context&)> relayStart_;  // set at each activation

  base::SharedSlot<const std::string> observedIP_;
  base::SharedSlot<const cloud::Reachability> reachability_;
};

}  // namespace orvo::claimed
