// The claim state machine: filing a claim request at the cloud and polling it until the owner
// approves, redeeming a claim code, and unclaiming. It keeps the state the setup page shows and
// the one-hour setup window after a claim made by this process.
//
// The run command builds one for the life of the process, with the claimed-state runtime's
// activate and deactivate as hooks; the claim command builds a bare one and calls Claim once.
#pragma once

#include <chrono>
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
#include "cloud/client.h"
#include "config/config.h"
#include "httplog/transport.h"
#include "identity/identity.h"

namespace orvo::setup {

inline constexpr base::Sentinel ErrAlreadyClaimed{"setup: already claimed"};
inline constexpr base::Sentinel ErrClaimInFlight{"setup: another claim attempt is in flight"};
inline constexpr base::Sentinel ErrNotClaimed{"setup: not claimed"};
// The cloud took the claim token but config.toml could not be written: the server is unclaimed.
inline constexpr base::Sentinel ErrCredentialNotSaved{"setup: credential not saved"};

// The claim state as the setup page sees it; empty fields are left out of its JSON.
struct Status {
  std::string State{};  // "claimed", "claiming", "waiting_approval", "error" or "unclaimed"
  std::string Code{};
  std::string ApproveURL{};
  std::string ExpiresAt{};  // RFC 3339, whole seconds, in the offset the cloud gave
  std::string ServerHash{};
  std::string ErrorCode{};
  std::string ErrorDetail{};
};

// A failure as the setup page shows it.
struct Failure {
  std::string code;
  std::string detail;
};

// The code and text of a failed cloud call: 410 is an expired approval, other 4xx answers keep
// the cloud's code and title (and detail), anything else is "cloud_unreachable".
Failure mapCloudErr(const base::Error& err);

// An RFC 3339 time without its fraction of a second, in the offset it came with.
std::string WholeSeconds(const std::string& rfc3339);

// The server name a claim request is filed under: trimmed, the configured name when empty, and
// cut to 120 bytes without splitting a character.
std::string requestName(std::string_view name, const std::string& configured);

struct ClaimerOptions {
  config::Config& cfg;
  const identity::Identity& id;
  httplog::RoundTripper& http;  // the cloud clients' transport
  httplog::CallIDs& callIDs;
  std::string version;
  base::Logger log;
  // Where poll tasks and their redemptions run; absent: a background context.
  std::optional<base::Context> ctx{};
  // Called with the new credential after a claim; its failure is only logged.
  std::function<base::Result<void>(const config::Credential&)> activate{};
  // Called after an unclaim.
  std::function<void()> deactivate{};
  std::chrono::steady_clock::duration pollInterval{};            // zero: 3 s
  std::function<std::chrono::system_clock::time_point()> now{};  // the wall clock when unset
};

class Claimer {
 public:
  explicit Claimer(ClaimerOptions opts);
  // Cancels every poll task and waits for them.
  ~Claimer();
  Claimer(const Claimer&) = delete;
  Claimer& operator=(const Claimer&) = delete;

  setup::Status Status() const;
  // True while less than an hour has passed since this Claimer completed a claim.
  bool SetupWindowOpen() const;
  // The pending request whose redemption opened the setup window, "" when a claim code opened
  // it; none while the window is closed.
  std::optional<std::string> WindowOpener() const;

  // Files a claim request (or answers the pending one filed under the same name) and polls it
  // in the background.
  base::Result<cloud::ClaimRequestInfo> StartRequest(const base::Context& ctx, const std::string& name);
  // Redeems a claim token: the cloud's claim, the credential into config.toml, then activation.
  base::Result<config::Credential> Claim(const base::Context& ctx, const std::string& token, const std::string& name);
  // Removes the credential and deactivates the claimed state. The cloud is not told.
  base::Result<void> Unclaim();

 private:
  struct Pending;
  struct Poller {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  base::Result<config::Credential> redeem(const base::Context& ctx, const std::string& token, const std::string& name,
                                          const std::string& viaRequest);
  void pollLoop(std::shared_ptr<Pending> req);
  void failRequest(const std::shared_ptr<Pending>& req, const Failure& f);
  void clearRequestLocked();
  // Joins the poll tasks that have ended.
  void reapPollers();
  std::unique_ptr<cloud::Client> newClient() const;
  base::Context runCtx() const;
  std::chrono::system_clock::time_point now() const;

  ClaimerOptions o_;

  mutable std::mutex mu_;
  bool inFlight_ = false;  // a redemption or an unclaim runs
  bool starting_ = false;  // a claim request is being filed
  std::shared_ptr<Pending> req_;
  std::optional<std::chrono::system_clock::time_point> claimedAt_;
  std::string windowOpener_;
  std::string errCode_, errDetail_;
  std::vector<Poller> pollers_;
};

}  // namespace orvo::setup
