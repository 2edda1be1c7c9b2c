// The setup road of an unclaimed server: the landing page and the setup page with its fonts, the
// four setup calls (status, claim start, claim with a code, the owner token of the setup window)
// and the owner's unclaim.
#include <boost/json/object.hpp>

#include "api/answers.h"
#include "api/net_status.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/setup_page_routes.h"
#include "api/setup_routes.h"
#include "api/setup_secrets.h"
#include "api/token_reply.h"
#include "api/unclaim_routes.h"
#include "auth/verifier.h"
#include "base/random.h"
#include "cloud/api_error.h"
#include "config/config.h"
#include "directzone/directzone.h"
#include "identity/identity.h"
#include "setup/claimer.h"
#include "setup/pages.h"

namespace orvo::api {

namespace {

using namespace std::chrono_literals;

// Claims run under a limit of their own, never cut short by a closed browser tab.
constexpr auto ClaimLimit = 30s;
// The limit counts the bytes read in readSetupBody, not a Content-Length header.
constexpr std::size_t SetupBodyLimit = 16384;
constexpr auto OwnerTokenLifetime = 1h;

// Sent when the body does not decode to an object or a field has the wrong type. A missing field
// is not an error here, since textField reads it as "".
const problem::Problem InvalidBody = problem::New(400, "validation_failed", "Invalid JSON body");

// The first JSON value of the body, read through a limit: a value that does not end within it
// fails to decode, and nothing after the value is read.
std::optional<boost::json::object> readSetupBody(listener::Request& r) {
  std::string body;
  char buf[4096];
  while (body.size() < SetupBodyLimit) {
    // The smaller of the two sizes keeps the body from passing the limit even after short reads:
    // with 16000 bytes in hand, the next read asks for 384, not 4096.
    auto n = r.Read(buf, std::min(sizeof buf, SetupBodyLimit - body.size()));
    // A read error ends the loop just as the end of the body does. What arrived is still decoded,
    // so a body cut off midway is refused as bad JSON.
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return decodeObject(body);
}

// The text under key; "" when absent; none when the key holds something else.
std::optional<std::string> textField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  // A JSON null counts as absent: {} and {"name": null} both give "", while {"name": 5} gives
  // none.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Sets headers only, so it must run before WriteHeader.
void htmlHeaders(listener::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

}  // namespace

SetupPageRoutes::SetupPageRoutes(const config::Config& cfg, const identity::Identity& id, std::string selfHash,
                                 std::string version, const setup::Pages* pages, const Answers& answers)
    : cfg_(cfg),
      id_(id),
      selfHash_(std::move(selfHash)),
      version_(std::move(version)),
      pages_(pages),
      answers_(answers) {}

void SetupPageRoutes::HandleRoot(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  if (!cfg_.Claimed()) {
    // The redirect is a temporary one because the claim ends it. Browsers may keep a permanent
    // redirect and would go on opening the setup page afterwards.
    w.Header().Set("Location", "/setup");
    w.WriteHeader(302);
    return;
  }
  if (!pages_) return answers_.Internal(w, r, base::Error("setup: pages not built"));
  auto page = pages_->Landing({.Title = cfg_.ServerName(),
                               .Lede = "This Orvo server is running. Browse and play its libraries in the Orvo app.",
                               .Version = version_,
                               .Href = cfg_.cloud.appURL,
                               .Cta = "Open Orvo"});
  // Both failure checks come before htmlHeaders, so an error answer does not go out with the
  // page's HTML headers already set.
  if (!page) return answers_.Internal(w, r, page.error());
  htmlHeaders(w);
  w.WriteHeader(200);
  (void)w.Write(*page);
}

void SetupPageRoutes::HandleSetupPage(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // One credential read fills the hash, the zone and the claimed flag, so the three agree even if
  // a claim or unclaim lands while the page is being built.
  auto cred = cfg_.ClaimedCredential();
  setup::PageData data{.AppURL = cfg_.cloud.appURL,
                       .Name = cfg_.ServerName(),
                       .ServerID = id_.serverID,
                       .ServerHash = cred ? cred->serverHash : selfHash_,
                       .DirectZone = cred ? cred->directZone : "",
                       .Version = version_,
                       .Claimed = cred != nullptr};
  htmlHeaders(w);
  // The page's content changes with the claim, so a stored copy could show the wrong state.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Frame-Options", "DENY");
  // Everything is denied unless named here. Inline script and style are allowed, and scripts may
  // connect to this server only. A page change that loads something from another origin stays
  // blocked until the policy names it.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
                 "img-src 'self' data:; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  // Absent pages become a failed result, so they share the one error path with a failed render.
  auto page = pages_ ? pages_->Setup(data) : base::Result<std::string>(base::Fail("setup: pages not built"));
  if (!page) {
    answers_.ReqLog(r).Error("setup page render failed", {base::Err(page.error())});
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(*page);
}

void SetupPageRoutes::HandleSetupFont(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto font = setup::Font(PathParam(r, "file"));
  if (!font) return writeNotFound(w);
  w.Header().Set("Content-Type", "font/woff2");
  // Browsers may keep a font for a year (365 × 86400 = 31536000 s) without asking again, so a
  // changed font needs a new file name to be seen.
  w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(*font);
}

// The references are kept, not copied, so what they name must outlive this object. The verifier
// may be null, which only the owner token call checks. The port is a function, so each direct URL
// asks for it afresh.
SetupRoutes::SetupRoutes(setup::Claimer& claimer, const config::Config& cfg, auth::Verifier* verifier,
                         const NetStatus& net, std::function<int()> port, SetupSecrets& secrets, const Answers& answers)
    : claimer_(claimer),
      cfg_(cfg),
      verifier_(verifier),
      net_(net),
      port_(std::move(port)),
      secrets_(secrets),
      answers_(answers) {}

void SetupRoutes::HandleSetupStatus(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  setup::Status s = claimer_.Status();
  boost::json::object o;
  o["state"] = s.State;
  // The pairs hold references into s, and empty values are left out, so a client must treat each
  // of these keys as optional.
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"code", s.Code},
                            {"approveUrl", s.ApproveURL},
                            {"expiresAt", s.ExpiresAt},
                            {"serverHash", s.ServerHash},
                            {"errorCode", s.ErrorCode},
                            {"errorDetail", s.ErrorDetail}})
    if (!value.empty()) o[key] = value;
  if (s.State == "claimed") {
    // The net status hooks may be unset; an unset one reads as false instead of being called.
    bool https = net_.HTTPSReady && net_.HTTPSReady();
    o["httpsReady"] = https;
    o["relayConnected"] = net_.RelayConnected && net_.RelayConnected();
    // The credential is read separately from the status above, so it may be gone by now after an
    // unclaim. The URL is given only when HTTPS is ready, as it is an https address.
    if (auto cred = cfg_.ClaimedCredential(); https && cred)
      if (auto url = directURL(cred->serverHash, cred->directZone); !url.empty()) o["directUrl"] = url;
  }
  writeJSON(w, 200, o);
}

void SetupRoutes::HandleSetupClaimStart(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto body = readSetupBody(r);
  // A missing name passes on to the claimer as ""; only an unreadable body or a name that is not
  // text is refused here.
  std::optional<std::string> name = body ? textField(*body, "name") : std::nullopt;
  if (!name) return writeProblem(w, InvalidBody);

  auto info = claimer_.StartRequest(r.ctx.WithoutCancel().WithTimeout(ClaimLimit), *name);
  if (!info) return writeSetupErr(w, r, info.error());

  JSONMap m;
  m["approveUrl"] = info->ApproveURL;
  m["code"] = info->Code;
  m["expiresAt"] = setup::WholeSeconds(info->ExpiresAt);
  // Only the caller that filed the request learns its secret; a repeat gets none.
  auto secret = secrets_.FileRequest(info->ID);
  // No result means the random bytes failed and gives a 500. An empty secret is a success: the
  // request was filed before, and the answer just lacks setupSecret.
  if (!secret) return answers_.Internal(w, r, base::Error("setup: no random bytes for the setup secret"));
  if (!secret->empty()) m["setupSecret"] = *secret;
  writeJSON(w, 200, SortedObject(std::move(m)));
}

void SetupRoutes::HandleSetupClaim(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto body = readSetupBody(r);
  std::optional<std::string> token = body ? textField(*body, "claimToken") : std::nullopt;
  std::optional<std::string> name = body ? textField(*body, "name") : std::nullopt;
  if (!token || !name) return writeProblem(w, InvalidBody);
  // A missing claimToken arrives as "" and is refused here, not as an invalid body. Only the
  // prefix is checked; the rest is left to the claimer.
  if (!token->starts_with("oc-"))
    return writeProblem(w, problem::New(400, "validation_failed", "Claim code must look like oc-…"));

  // Drawn before the claim, so that a lack of random bytes fails the call while the server is
  // still unclaimed. Drawn afterwards, it could leave a claimed server whose caller has no secret.
  auto secret = SetupSecrets::New();
  if (!secret) return answers_.Internal(w, r, base::Error("setup: no random bytes for the setup secret"));
  auto cred = claimer_.Claim(r.ctx.WithoutCancel().WithTimeout(ClaimLimit), *token, *name);
  if (!cred) return writeSetupErr(w, r, cred.error());
  // Recorded only once the claim has succeeded, so a refused code does not touch the secrets
  // already held. The caller sends this secret back to HandleSetupOwnerToken.
  secrets_.ClaimedWithCode(*secret);
  boost::json::object o;
  o["serverId"] = cred->serverID;
  o["serverHash"] = cred->serverHash;
  o["directZone"] = cred->directZone;
  o["ownerUserId"] = cred->ownerUserID;
  o["setupSecret"] = *secret;
  writeJSON(w, 200, o);
}

void SetupRoutes::HandleSetupOwnerToken(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto body = readSetupBody(r);
  auto cred = cfg_.ClaimedCredential();
  if (!cred) return writeProblem(w, problem::New(403, "forbidden", "Server is not claimed yet"));
  if (!verifier_) return writeProblem(w, problem::New(403, "forbidden", "Setup session unavailable"));

  // An unreadable body, a missing field and a field that is not text all become "", so they meet
  // the same check as a wrong secret instead of a 400.
  std::string given = body ? textField(*body, "setupSecret").value_or("") : "";
  // The secret of the claim that opened the window: the pending request's when its redemption
  // opened it, the code claim's when a claim code did.
  auto opener = claimer_.WindowOpener();
  // A closed window and a wrong secret get the same answer, so the reply does not tell which it
  // was.
  if (!opener || !secrets_.Opens(*opener, given))
    return writeProblem(w, problem::New(403, "forbidden", "The setup window has closed")
                               .WithDetail("Manage libraries from the Orvo app instead."));

  // Each call mints its session under a fresh device id, so repeated calls do not share one.
  auto device = base::NewUUID();
  if (!device) return answers_.Internal(w, r, device.error());
  auto minted = verifier_->MintLocalSession(cred->ownerUserID, *device, OwnerTokenLifetime);
  if (!minted) return answers_.Internal(w, r, minted.error());
  writeMintedToken(w, *minted);
}

UnclaimRoutes::UnclaimRoutes(setup::Claimer* claimer, SetupSecrets& secrets, const Answers& answers)
    : claimer_(claimer), secrets_(secrets), answers_(answers) {}

void UnclaimRoutes::HandleUnclaim(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // These routes are built from a store and a verifier, not a claimer, so the claimer can be null
  // here.
  if (!claimer_) return writeProblem(w, problem::New(503, "internal", "Claim management unavailable"));
  auto done = claimer_->Unclaim();
  if (!done) {
    // Both refusals are 409, and the problem code tells them apart: "conflict" means there is
    // nothing to undo, "claim_in_flight" means a later try may work.
    if (done.error().Is(setup::ErrNotClaimed))
      return writeProblem(w, problem::New(409, "conflict", "Server is not claimed"));
    if (done.error().Is(setup::ErrClaimInFlight))
      return writeProblem(w,
                          problem::New(409, "claim_in_flight", "A claim attempt is running — try again in a moment"));
    return answers_.Internal(w, r, done.error());
  }
  // Dropped only after the unclaim succeeded: a refused one must leave a running setup its secret,
  // and a finished one must not leave the old claim's secrets behind for the next.
  secrets_.Forget();
  w.WriteHeader(204);
}

void SetupRoutes::writeSetupErr(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  if (err.Is(setup::ErrAlreadyClaimed))
    return writeProblem(w, problem::New(409, "already_claimed", "This server is already claimed"));
  if (err.Is(setup::ErrClaimInFlight))
    return writeProblem(w, problem::New(409, "claim_in_flight", "A claim attempt is already running"));
  // A 4xx from the cloud is a verdict on the claim, so its status and code go through to the
  // caller. A 503 falls past this to the 502 below.
  if (const cloud::APIError* api = cloud::AsAPIError(err); api && api->Status >= 400 && api->Status <= 499) {
    // Title "Expired" with detail "Get a new code" gives "Expired — Get a new code"; without a
    // detail, the title stands alone.
    std::string detail = api->Detail.empty() ? api->Title : api->Title + " — " + api->Detail;
    return writeProblem(w, problem::New(api->Status, api->Code, "Claim rejected").WithDetail(detail));
  }
  // What failed on this machine (the credential could not be written) is no cloud failure.
  if (err.Is(setup::ErrCredentialNotSaved)) return answers_.Internal(w, r, err);
  // The caller gets only a general text, so this log line is where the actual error can be found.
  answers_.ReqLog(r).Warn("claim failed at the cloud", {base::Err(err)});
  writeProblem(w, problem::New(502, "cloud_unreachable", "Could not reach the Orvo cloud")
                      .WithDetail("Check the server's internet connection and try again."));
}

std::string SetupRoutes::directURL(const std::string& serverHash, const std::string& directZone) const {
  for (const std::string& addr : directzone::LocalAddresses(cfg_.server.advertiseAddresses, "")) {
    auto label = directzone::EncodeIP(addr);
    if (!label) continue;
    return "https://" + *label + "." + serverHash + "." + directZone + ":" + std::to_string(port_());
  }
  // With no usable address the result is "", and HandleSetupStatus then leaves directUrl out.
  return "";
}

}  // namespace orvo::api
