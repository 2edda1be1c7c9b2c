/*
 * Takes a server from unclaimed to claimed along two paths that meet in redeem: a token passed in
 * directly, or a filed request whose poll task waits for approval and redeems the token it gets.
 * Callers and poll threads share the state under mu_. Cloud calls, saving or clearing the
 * credential and the hooks run with mu_ released, and inFlight_ and starting_ hold off rival
 * attempts meanwhile. A poll task keeps its own reference to its request, and a failure it reports
 * counts only while that request is still the current one.
 */
#include "setup/claimer.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cloud/api_error.h"

namespace orvo::setup {

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr auto DefaultPollInterval = 3s;
constexpr auto PollLimit = 10s;
constexpr auto RedeemLimit = 30s;
constexpr auto SetupWindow = 1h;
constexpr std::size_t MaxNameBytes = 120;

constexpr std::string_view ExpiredUnapproved = "Nobody approved the request in time — start the claim again.";
constexpr std::string_view ApprovalExpired = "The approval expired — start the claim again.";
constexpr std::string_view Unreachable = "Could not reach the Orvo cloud — check the server's internet connection.";

std::string trimmedOr(std::string_view name, const std::string& configured) {
  std::string_view t = base::TrimSpace(name);
  return t.empty() ? configured : std::string(t);
}

}  // namespace

// The fraction is cut off, not rounded: "03:04:05.678+02:00" becomes "03:04:05+02:00". Text
// without a dot comes back unchanged.
std::string WholeSeconds(const std::string& text) {
  auto dot = text.find('.');
  if (dot == std::string::npos) return text;
  auto end = text.find_first_not_of("0123456789", dot + 1);
  return text.substr(0, dot) + (end == std::string::npos ? "" : text.substr(end));
}

Failure mapCloudErr(const base::Error& err) {
  if (const cloud::APIError* api = cloud::AsAPIError(err)) {
    // Tested before the 4xx range, which includes 410, so an expired approval gets its own code
    // instead of the cloud's.
    if (api->Status == 410) return {"claim_request_expired", std::string(ApprovalExpired)};
    if (api->Status >= 400 && api->Status <= 499)
      return {api->Code, api->Detail.empty() ? api->Title : api->Title + " — " + api->Detail};
  }
  return {"cloud_unreachable", std::string(Unreachable)};
}

// StartRequest compares this form with the pending request's name, so " Attic " and "Attic" count
// as the same. Trimming comes first, so leading blanks use up none of the 120 bytes.
std::string requestName(std::string_view name, const std::string& configured) {
  return std::string(base::TruncateUTF8(trimmedOr(name, configured), MaxNameBytes));
}

// One filed claim request and its poll task's context.
struct Claimer::Pending {
  cloud::ClaimRequestInfo info;
  std::string name;
  // The parsed form of info.ExpiresAt, for comparing with now(); Status shows the text instead.
  system_clock::time_point expiresAt;
  base::Context ctx;  // cancelled when the request is dropped
};

Claimer::Claimer(ClaimerOptions opts) : o_(std::move(opts)) {}

Claimer::~Claimer() {
  // The threads are moved out under the lock but joined without it: a poll task that is finishing
  // takes mu_ in failRequest or redeem, and joining it with mu_ held would deadlock.
  std::vector<Poller> pollers;
  {
    std::lock_guard lock(mu_);
    clearRequestLocked();
    pollers = std::move(pollers_);
  }
  // A poll task may be redeeming under the run context; the caller ends that context first.
  pollers.clear();
}

system_clock::time_point Claimer::now() const { return o_.now ? o_.now() : system_clock::now(); }

base::Context Claimer::runCtx() const { return o_.ctx ? *o_.ctx : base::Context(); }

// Built anew for each cloud call, so callers and poll threads share no client object, only the
// transport, identity and call ids behind it.
std::unique_ptr<cloud::Client> Claimer::newClient() const {
  return std::make_unique<cloud::Client>(cloud::ClientOptions{.baseURL = o_.cfg.cloud.apiURL,
                                                              .tokenIssuer = o_.cfg.cloud.tokenIssuer,
                                                              .version = o_.version,
                                                              .log = o_.log},
                                         o_.id, o_.http, o_.callIDs);
}

// The order of the tests sets the precedence: a request being redeemed shows as "claiming", not
// "waiting_approval", and a stored error shows only when nothing is pending. While a request is
// being filed and no redemption runs, the answer is "unclaimed", as StartRequest has already
// dropped the old request and error.
setup::Status Claimer::Status() const {
  std::lock_guard lock(mu_);
  if (auto cred = o_.cfg.ClaimedCredential()) return {.State = "claimed", .ServerHash = cred->serverHash};
  if (inFlight_) return {.State = "claiming"};
  if (req_)
    return {.State = "waiting_approval",
            .Code = req_->info.Code,
            .ApproveURL = req_->info.ApproveURL,
            .ExpiresAt = WholeSeconds(req_->info.ExpiresAt)};
  if (!errCode_.empty()) return {.State = "error", .ErrorCode = errCode_, .ErrorDetail = errDetail_};
  return {.State = "unclaimed"};
}

bool Claimer::SetupWindowOpen() const {
  std::lock_guard lock(mu_);
  // claimedAt_ lives in memory alone, so after a restart the window is closed even on a claimed
  // server.
  return claimedAt_ && now() - *claimedAt_ < SetupWindow;
}

std::optional<std::string> Claimer::WindowOpener() const {
  std::lock_guard lock(mu_);
  // The exact opposite of the test in SetupWindowOpen, so the two agree at the edge: open after 59
  // minutes, closed at 60.
  if (!claimedAt_ || now() - *claimedAt_ >= SetupWindow) return std::nullopt;
  return windowOpener_;
}

// The caller holds mu_. The cancel is needed besides the reset, because the poll thread has its
// own reference to the request and would go on polling.
void Claimer::clearRequestLocked() {
  if (req_) req_->ctx.Cancel();
  req_.reset();
}

// StartRequest calls this first, so ended threads do not pile up in pollers_ until the destructor
// runs.
void Claimer::reapPollers() {
  std::vector<Poller> ended;
  {
    std::lock_guard lock(mu_);
    std::erase_if(pollers_, [&](Poller& p) {
      if (!*p.done) return false;
      ended.push_back(std::move(p));
      return true;
    });
  }
  // ended joins them as it goes, outside the lock: each has returned from its loop.
}

base::Result<cloud::ClaimRequestInfo> Claimer::StartRequest(const base::Context& ctx, const std::string& rawName) {
  reapPollers();
  std::string name = requestName(rawName, o_.cfg.ServerName());
  {
    std::lock_guard lock(mu_);
    if (o_.cfg.Claimed()) return base::Fail(ErrAlreadyClaimed);
    if (inFlight_ || starting_) return base::Fail(ErrClaimInFlight);
    // Asking again under the same name returns the same code without a cloud call. Another name,
    // or an expired request, falls through: the old request is cancelled and a new one filed.
    if (req_ && now() < req_->expiresAt && req_->name == name) return req_->info;
    clearRequestLocked();
    errCode_.clear();
    errDetail_.clear();
    // Keeps out a second StartRequest and an Unclaim while mu_ is released for the cloud call.
    starting_ = true;
  }

  auto info = newClient()->CreateClaimRequest(ctx, name);
  std::optional<int64_t> expiresNs;
  if (info) {
    expiresNs = base::ParseRFC3339(info->ExpiresAt);
    // An unreadable time becomes an ordinary failure, so the branch below handles both cases and
    // expiresNs surely holds a value after it.
    if (!expiresNs) info = base::Fail("claim request: bad expiresAt " + base::Quote(info->ExpiresAt));
  }

  std::lock_guard lock(mu_);
  starting_ = false;
  if (!info) {
    Failure f = mapCloudErr(info.error());
    errCode_ = f.code;
    errDetail_ = f.detail;
    return info;
  }
  // The clock may tick more coarsely than a nanosecond, hence the cast.
  auto expiresAt = system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(*expiresNs)));
  o_.log.Info(fmt::format("Claim: filed claim request {} for '{}', expires {}", info->ID, name,
                          base::FormatRFC3339(*expiresNs / 1'000'000'000)));
  // The request's context comes from the run context, not from ctx, so polling does not depend on
  // the caller's context once this call has returned.
  req_ = std::make_shared<Pending>(Pending{*info, name, expiresAt, runCtx().WithCancel()});
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread uses this, which stays valid because the destructor joins it. It sets done last, so
  // reapPollers waits only for threads with no work left.
  pollers_.push_back(Poller{std::jthread([this, req = req_, done] {
                              pollLoop(req);
                              *done = true;
                            }),
                            done});
  return *info;
}

void Claimer::pollLoop(std::shared_ptr<Pending> req) {
  auto interval = o_.pollInterval > std::chrono::steady_clock::duration::zero() ? o_.pollInterval : DefaultPollInterval;
  // The sleep comes first, so the first poll is one interval after filing. Cancelling the request
  // ends the loop here without recording an error.
  while (req->ctx.Sleep(interval)) {
    if (now() > req->expiresAt) {
      o_.log.Info(fmt::format("Claim: request {} expired unapproved", req->info.ID));
      failRequest(req, {"claim_request_expired", std::string(ExpiredUnapproved)});
      return;
    }
    // The time limit is set on the request's own context, so dropping the request also reaches a
    // poll under way.
    auto poll = newClient()->PollClaimRequest(req->ctx.WithTimeout(PollLimit), req->info.ID);
    if (!poll) {
      const cloud::APIError* api = cloud::AsAPIError(poll.error());
      // A 4xx answer other than 429 is final, for example 404. A 429, a 503 or no answer at all is
      // retried after the next sleep, until the request expires.
      if (api && api->Status >= 400 && api->Status <= 499 && api->Status != 429) {
        failRequest(req, mapCloudErr(poll.error()));
        return;
      }
      o_.log.Debug(
          fmt::format("Claim: polling request {} failed — retrying: {}", req->info.ID, poll.error().Message()));
      continue;
    }
    // An approval without a token counts as not ready, and polling goes on.
    if (poll->status == "approved" && !poll->claimToken.empty()) {
      o_.log.Info(fmt::format("Claim: request {} approved — redeeming the token", req->info.ID));
      // Under the run context: dropping the request must not abort a redemption under way.
      auto claimed = redeem(runCtx().WithTimeout(RedeemLimit), poll->claimToken, req->name, req->info.ID);
      // If another claim got there first, the server is claimed and there is no failure to show.
      // Either way the task ends, so a token is tried once.
      if (!claimed && !claimed.error().Is(ErrAlreadyClaimed)) failRequest(req, mapCloudErr(claimed.error()));
      return;
    }
  }
}

// Without the identity check, a late failure of an old request would cancel its successor and show
// the wrong error.
void Claimer::failRequest(const std::shared_ptr<Pending>& req, const Failure& f) {
  std::lock_guard lock(mu_);
  if (req_ != req) return;  // replaced or cancelled meanwhile
  clearRequestLocked();
  errCode_ = f.code;
  errDetail_ = f.detail;
}

base::Result<config::Credential> Claimer::Claim(const base::Context& ctx, const std::string& token,
                                                const std::string& name) {
  return redeem(ctx, token, name, "");
}

base::Result<config::Credential> Claimer::redeem(const base::Context& ctx, const std::string& token,
                                                 const std::string& rawName, const std::string& viaRequest) {
  {
    std::lock_guard lock(mu_);
    if (o_.cfg.Claimed()) return base::Fail(ErrAlreadyClaimed);
    if (inFlight_) return base::Fail(ErrClaimInFlight);
    inFlight_ = true;
  }
  // Done is set up only after the checks above have passed, so a refused call cannot clear the
  // inFlight_ of another attempt. claimed stays false on the early returns below, which then leave
  // the rest of the state alone.
  bool claimed = false;
  // inFlight ends on every way out; a completed claim also drops the pending request and opens
  // the setup window.
  struct Done {
    Claimer& c;
    bool& claimed;
    const std::string& via;
    ~Done() {
      std::lock_guard lock(c.mu_);
      c.inFlight_ = false;
      if (!claimed) return;
      c.clearRequestLocked();
      c.errCode_.clear();
      c.errDetail_.clear();
      c.claimedAt_ = c.now();
      c.windowOpener_ = via;
    }
  } done{*this, claimed, viaRequest};

  // A name from a request is already trimmed and cut by requestName; one from Claim is only
  // trimmed here.
  std::string name = trimmedOr(rawName, o_.cfg.ServerName());
  auto cred = newClient()->Claim(ctx, token, name);
  if (!cred) return base::Fail(cred.error().Wrap("claim"));
  // The cloud has taken the token by now, so a failed save has its own sentinel for callers to
  // tell apart, and the setup window does not open.
  if (auto saved = o_.cfg.ApplyClaim(name, *cred); !saved)
    return base::Fail(
        base::Error("persist credential (claim token is burnt): " + saved.error().Message(), &ErrCredentialNotSaved));
  o_.log.Info(fmt::format("Claimed by user {} as '{}' — serverHash {}, zone {}", cred->ownerUserID, name,
                          cred->serverHash, cred->directZone));
  // The credential is already saved, so a failed activation does not undo the claim. inFlight_ is
  // still set here, which keeps Unclaim from calling deactivate at the same time.
  if (o_.activate)
    if (auto active = o_.activate(*cred); !active)
      o_.log.Error(fmt::format("Claim persisted but the runtime failed to activate — restart the server: {}",
                               active.error().Message()));
  claimed = true;
  return cred;
}

base::Result<void> Claimer::Unclaim() {
  {
    std::lock_guard lock(mu_);
    if (!o_.cfg.Claimed()) return base::Fail(ErrNotClaimed);
    if (inFlight_ || starting_) return base::Fail(ErrClaimInFlight);
    // Shares the flag with redeem, so no claim, new request or second unclaim can start while mu_
    // is released.
    inFlight_ = true;
  }
  auto cleared = o_.cfg.ClearCredential();
  // If clearing fails, the runtime stays active.
  if (cleared && o_.deactivate) o_.deactivate();
  {
    std::lock_guard lock(mu_);
    // Lowered before the failure check, so both ways out release it.
    inFlight_ = false;
    if (!cleared) return base::Fail(cleared.error().Wrap("clear credential"));
    clearRequestLocked();
    errCode_.clear();
    errDetail_.clear();
    claimedAt_.reset();
    windowOpener_.clear();
  }
  o_.log.Info("Unclaimed — the setup wizard can claim this server again");
  return {};
}

}  // namespace orvo::setup
