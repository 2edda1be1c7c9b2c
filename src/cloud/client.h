// The server's client of the maker's cloud API: the request frame (JSON bodies, the Orvo-Client
// header, a 1 MiB answer cap, a 30 s limit, APIError for non-2xx answers), the server's access
// token (a self-signed assertion exchanged for a cached token), the claim calls and the
// certificate and relay requests. One Client is shared by every loop of a claimed server.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "httplog/client.h"
#include "httplog/transport.h"
#include "identity/identity.h"

namespace orvo::cloud {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  std::string baseURL;                // the cloud API; one trailing "/" is cut
  std::string tokenIssuer;            // the audience of the server's assertions
  std::string version;                // the program's version, sent in Orvo-Client and claim bodies
  std::optional<base::Logger> log{};  // the owner's logger; the process logger when unset
  SystemClock now{};                  // the wall clock when unset
};

struct ClaimRequestInfo {
  std::string ID;
  std::string Code;  // shown to the owner
  std::string ApproveURL;
  std::string ExpiresAt;  // RFC 3339
};

struct IssuedCert {
  std::string CertChainPEM;
  std::chrono::system_clock::time_point ExpiresAt;
};

struct RelayAssignment {
  std::string RelayEndpoint;  // host:port
  std::string RelayToken;
  std::chrono::system_clock::time_point ExpiresAt;  // zero when the cloud's text does not parse
};

// One call made with an access token; its error decides whether withBearer retries.
using BearerCall = std::function<base::Result<void>(const std::string& token)>;

class Client {
 public:
  // http is the program's outgoing transport and ids its call-id counter; both outlive the client.
  Client(ClientOptions opts, const identity::Identity& id, httplog::RoundTripper& http, httplog::CallIDs& ids);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return opts_.baseURL; }
  const std::string& ServerID() const { return id_.serverID; }
  const std::string& Version() const { return opts_.version; }

  // The cached access token while more than 10 min of it remain, else a fresh exchange.
  // Concurrent callers wait for one exchange.
  base::Result<std::string> BearerToken(const base::Context& ctx);
  void InvalidateToken();

  base::Result<ClaimRequestInfo> CreateClaimRequest(const base::Context& ctx, const std::string& name);
  struct ClaimPoll {
    std::string status;
    std::string claimToken;
  };
  base::Result<ClaimPoll> PollClaimRequest(const base::Context& ctx, const std::string& requestID);
  base::Result<config::Credential> Claim(const base::Context& ctx, const std::string& claimToken,
                                         const std::string& name);
  base::Result<IssuedCert> RequestCertificate(const base::Context& ctx, const std::string& csrPEM);
  base::Result<RelayAssignment> RequestRelay(const base::Context& ctx);

  // The request steps of the heartbeat, grants and watch-state calls. path is appended to the
  // base URL as it stands; an empty token sends no Authorization header. The answer is the
  // decoded JSON of a 2xx reply.
  base::Result<boost::json::value> SendJSON(const base::Context& ctx, const std::string& method,
                                            const std::string& path, const std::string& token,
                                            const boost::json::value& body);
  base::Result<boost::json::value> GetJSON(const base::Context& ctx, const std::string& path, const std::string& token);
  // Runs call with the access token; after a 401 answer once more with a freshly exchanged one.
  base::Result<void> WithBearer(const base::Context& ctx, const BearerCall& call);

 private:
  base::Result<boost::json::value> send(const base::Context& ctx, httplog::Request req);
  base::Result<std::string> mintAssertion() const;
  std::chrono::system_clock::time_point now() const;
  boost::json::object claimBody(const std::string& name) const;

  ClientOptions opts_;
  const identity::Identity& id_;
  httplog::Transport logged_;
  httplog::Client http_;

  struct CachedToken {
    std::string token;
    std::chrono::system_clock::time_point expiresAt;
  };
  std::mutex tokenMu_;  // held across the exchange
  std::optional<CachedToken> cached_;
};

}  // namespace orvo::cloud
