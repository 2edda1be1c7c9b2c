/*
 * Makes the server's calls to the cloud API. SendJSON and GetJSON build a request, and both end in
 * send, which adds the shared header and limits, turns non-2xx answers into APIError and parses
 * the rest; the typed calls then decode the fields they need. Calls authenticate in different
 * ways: with a claim token in the body, with a self-signed assertion, or with the access token
 * that BearerToken gets for such an assertion. That cached token is the state shared between
 * threads, guarded by tokenMu_.
 */
#include "cloud/client.h"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "base/json_read.h"
#include "base/random.h"
#include "base/text.h"
#include "cloud/api_error.h"
#include "orvoauth/verify.h"

namespace orvo::cloud {

namespace json = boost::json;
using std::chrono::system_clock;

namespace {

constexpr std::chrono::seconds CallLimit{30};
constexpr std::size_t MaxAnswerBytes = 1 << 20;
constexpr std::chrono::seconds AssertionLifetime{300};
// A cached token is exchanged again once no more than this remains of it.
constexpr std::chrono::seconds TokenMargin{600};

#if defined(__x86_64__)
constexpr std::string_view Arch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view Arch = "arm64";
#else
constexpr std::string_view Arch = "other";
#endif

// The paths used here begin with "/", so a base of "host/api/" would otherwise give
// "host/api//v1/...". One slash goes at most: "a//" becomes "a/".
std::string TrimOneSlash(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}

int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Goes through nanoseconds and is then cut to the system clock's own resolution. The error quotes
// the rejected text.
base::Result<system_clock::time_point> ParseTime(const std::string& text) {
  auto ns = base::ParseRFC3339(text);
  if (!ns) return base::Fail(fmt::format("parsing time {} as RFC 3339", base::Quote(text)));
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(*ns)));
}

// Reads the fields of a decoded answer; the answer must be an object.
template <class Fill>
base::Result<void> Decode(const json::value& answer, Fill&& fill) {
  if (!answer.is_object()) return base::Fail("cloud: answer is not a JSON object");
  base::JSONFields f(answer);
  fill(f);
  // fill's reads return nothing that is checked, so a bad field shows up only in this outcome.
  // Callers must test it before they use what fill wrote.
  return f.Outcome();
}

}  // namespace

// Initialisation follows the declaration order in the class: opts_ first, because the log lambda
// copies from it after opts has been moved away, then logged_, which http_ sends through. Without
// a logger of its own the lambda asks for the process logger each time it runs, so a default set
// later is picked up.
Client::Client(ClientOptions opts, const identity::Identity& id, httplog::RoundTripper& http, httplog::CallIDs& ids)
    : opts_(std::move(opts)),
      id_(id),
      logged_(
          http, ids, [log = opts_.log]() -> std::optional<base::Logger> { return log ? *log : base::DefaultLogger(); },
          httplog::Constant("cloud")),
      http_(logged_, {.timeout = CallLimit, .maxBody = MaxAnswerBytes}) {
  opts_.baseURL = TrimOneSlash(std::move(opts_.baseURL));
}

system_clock::time_point Client::now() const { return opts_.now ? opts_.now() : system_clock::now(); }

base::Result<json::value> Client::send(const base::Context& ctx, httplog::Request req) {
  req.headers.emplace_back("Orvo-Client", fmt::format("orvo-server/{} (linux/{})", opts_.version, Arch));
  req.maxBody = MaxAnswerBytes;
  req.cutBody = true;
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // Only an answer of the cloud becomes an APIError. A transport failure is passed on above as it
  // came, so AsAPIError can tell a refusal from a call that got no answer.
  if (resp->status < 200 || resp->status > 299) return base::Fail(ToError(APIErrorOf(resp->status, resp->body)));
  return base::ParseJSON(resp->body);
}

base::Result<json::value> Client::SendJSON(const base::Context& ctx, const std::string& method, const std::string& path,
                                           const std::string& token, const json::value& body) {
  httplog::Request req;
  req.method = method;
  req.url = opts_.baseURL + path;
  req.body = json::serialize(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return send(ctx, std::move(req));
}

// Sets no method and so relies on the default of httplog::Request.
base::Result<json::value> Client::GetJSON(const base::Context& ctx, const std::string& path, const std::string& token) {
  httplog::Request req;
  req.url = opts_.baseURL + path;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  return send(ctx, std::move(req));
}

// Signs a short-lived statement in which the server is both issuer and subject, with a new UUID as
// its id each time. With iat 1000 it expires at 1300. It touches no cached state and takes no
// lock, so it can run with tokenMu_ held, as in BearerToken, or without it.
base::Result<std::string> Client::mintAssertion() const {
  auto jti = base::NewUUID();
  if (!jti) return base::Fail(jti.error());
  int64_t iat = UnixSeconds(now());
  // A session-token record without device id carries exactly the registered claims.
  orvoauth::LocalSessionClaims claims;
  claims.Registered = {.Issuer = id_.serverID,
                       .Subject = id_.serverID,
                       .Audience = {opts_.tokenIssuer},
                       .ExpiresAt = iat + AssertionLifetime.count(),
                       .NotBefore = std::nullopt,
                       .IssuedAt = iat,
                       .ID = *jti};
  return orvoauth::SignEdDSA(claims, id_.privateKey, "");
}

base::Result<std::string> Client::BearerToken(const base::Context& ctx) {
  // The mutex stays locked during the network exchange, so nothing called below may take it again:
  // the exchange goes through SendJSON with an empty token, never through WithBearer or
  // InvalidateToken.
  std::lock_guard lock(tokenMu_);
  // The comparison is strict. A token granted for 3600 s is reused for just under 3000 s; one
  // granted for 600 s or less is never reused, and each call then makes an exchange.
  if (cached_ && !cached_->token.empty() && cached_->expiresAt - now() > TokenMargin) return cached_->token;
  auto assertion = mintAssertion();
  if (!assertion) return base::Fail(assertion.error().Wrap("mint assertion"));
  auto answer = SendJSON(ctx, "POST", "/v1/auth/server-token", "", json::object{{"assertion", *assertion}});
  CachedToken fresh;
  int64_t expiresIn = 0;
  base::Result<void> decoded = answer ? Decode(*answer,
                                               [&](base::JSONFields& f) {
                                                 f.Text("accessToken", fresh.token);
                                                 f.Integer("expiresInS", expiresIn);
                                               })
                                      : base::Result<void>(base::Fail(answer.error()));
  if (!decoded) return base::Fail(decoded.error().Wrap("exchange assertion"));
  // The lifetime counts from the arrival of the answer, by the local clock. cached_ is written
  // only after a successful decode, so a failed exchange leaves the old entry as it was.
  fresh.expiresAt = now() + std::chrono::seconds(expiresIn);
  cached_ = fresh;
  return fresh.token;
}

void Client::InvalidateToken() {
  std::lock_guard lock(tokenMu_);
  cached_.reset();
}

// call may run twice, so it must build its request anew from the token it is given and tolerate a
// repeat. Errors other than a 401 are returned at once, and the second result is final, even if it
// is another 401.
base::Result<void> Client::WithBearer(const base::Context& ctx, const BearerCall& call) {
  auto token = BearerToken(ctx);
  if (!token) return base::Fail(token.error());
  auto result = call(*token);
  if (result) return result;
  const APIError* api = AsAPIError(result.error());
  if (!api || api->Status != 401) return result;
  // Without this the next BearerToken could return the very token that was just refused, since its
  // remaining time may still exceed the margin.
  InvalidateToken();
  token = BearerToken(ctx);
  if (!token) return base::Fail(token.error());
  return call(*token);
}

// The identity part shared by CreateClaimRequest and Claim; the public key is copied member by
// member into a JSON object.
json::object Client::claimBody(const std::string& name) const {
  json::object jwk;
  for (const auto& [k, v] : id_.PublicJWK()) jwk[k] = v;
  return {{"serverId", id_.serverID}, {"name", name}, {"version", opts_.version}, {"publicKey", jwk}};
}

base::Result<ClaimRequestInfo> Client::CreateClaimRequest(const base::Context& ctx, const std::string& name) {
  auto answer = SendJSON(ctx, "POST", "/v1/claim/requests", "", claimBody(name));
  if (!answer) return base::Fail(answer.error());
  ClaimRequestInfo info;
  auto decoded = Decode(*answer, [&](base::JSONFields& f) {
    f.Text("id", info.ID);
    f.Text("code", info.Code);
    f.Text("approveUrl", info.ApproveURL);
    f.Text("expiresAt", info.ExpiresAt);
  });
  if (!decoded) return base::Fail(decoded.error());
  return info;
}

base::Result<Client::ClaimPoll> Client::PollClaimRequest(const base::Context& ctx, const std::string& requestID) {
  // The signed assertion itself serves as the bearer token here. It is not exchanged for an access
  // token, and each poll signs a new one.
  auto assertion = mintAssertion();
  if (!assertion) return base::Fail(assertion.error());
  auto answer = GetJSON(ctx, "/v1/claim/requests/" + requestID, *assertion);
  if (!answer) return base::Fail(answer.error());
  ClaimPoll poll;
  auto decoded = Decode(*answer, [&](base::JSONFields& f) {
    f.Text("status", poll.status);
    f.Text("claimToken", poll.claimToken);
  });
  if (!decoded) return base::Fail(decoded.error());
  return poll;
}

base::Result<config::Credential> Client::Claim(const base::Context& ctx, const std::string& claimToken,
                                               const std::string& name) {
  json::object body = claimBody(name);
  // The claim token travels in the body and no Authorization header is sent.
  body["claimToken"] = claimToken;
  auto answer = SendJSON(ctx, "POST", "/v1/servers/claim", "", body);
  if (!answer) return base::Fail(answer.error());
  config::Credential cred{.serverID = id_.serverID, .ownerUserID = "", .serverHash = "", .directZone = ""};
  auto decoded = Decode(*answer, [&](base::JSONFields& f) {
    f.Text("serverHash", cred.serverHash);
    f.Text("directZone", cred.directZone);
    f.Text("ownerUserId", cred.ownerUserID);
  });
  if (!decoded) return base::Fail(decoded.error());
  // The hash is derived locally as well and must equal the cloud's before a credential is
  // returned. On a mismatch the caller gets an error naming both values and no credential.
  auto local = id_.ServerHash();
  if (!local) return base::Fail(local.error());
  if (cred.serverHash != *local) {
    return base::Fail(fmt::format(
        "serverHash mismatch: cloud says {}, local derivation says {} — canonicalization drift, refusing to proceed",
        cred.serverHash, *local));
  }
  if (cred.directZone.empty()) return base::Fail("cloud returned an empty directZone");
  return cred;
}

// Takes the token directly instead of through WithBearer, so a 401 goes back to the caller without
// a second try and the cached token stays.
base::Result<IssuedCert> Client::RequestCertificate(const base::Context& ctx, const std::string& csrPEM) {
  auto token = BearerToken(ctx);
  if (!token) return base::Fail(token.error());
  auto answer =
      SendJSON(ctx, "POST", "/v1/servers/" + id_.serverID + "/certificate", *token, json::object{{"csr", csrPEM}});
  if (!answer) return base::Fail(answer.error());
  IssuedCert cert;
  std::string expiresAt;
  auto decoded = Decode(*answer, [&](base::JSONFields& f) {
    f.Text("certChain", cert.CertChainPEM);
    f.Text("expiresAt", expiresAt);
  });
  if (!decoded) return base::Fail(decoded.error());
  // An expiry that does not parse fails the whole request, even when the chain was decoded.
  // RequestRelay treats the same case differently.
  auto at = ParseTime(expiresAt);
  if (!at) return base::Fail(at.error().Wrap("certificate: bad expiresAt"));
  cert.ExpiresAt = *at;
  return cert;
}

base::Result<RelayAssignment> Client::RequestRelay(const base::Context& ctx) {
  auto token = BearerToken(ctx);
  if (!token) return base::Fail(token.error());
  auto answer = SendJSON(ctx, "POST", "/v1/servers/" + id_.serverID + "/relay", *token, json::object{});
  if (!answer) return base::Fail(answer.error());
  RelayAssignment relay;
  std::string expiresAt;
  auto decoded = Decode(*answer, [&](base::JSONFields& f) {
    f.Text("relayEndpoint", relay.RelayEndpoint);
    f.Text("relayToken", relay.RelayToken);
    f.Text("expiresAt", expiresAt);
  });
  if (!decoded) return base::Fail(decoded.error());
  // A bad expiry does not fail the call: the endpoint and token are still returned, with the
  // clock's epoch as expiry. Code that compares ExpiresAt with the present must expect that value.
  relay.ExpiresAt = ParseTime(expiresAt).value_or(system_clock::time_point{});
  return relay;
}

}  // namespace orvo::cloud
