// The stand-in cloud (tools/standin-cloud) as a child process for one test: started on a free
// port of 127.0.0.1 with its state in a temporary folder, driven through its /__admin/ routes,
// and stopped by pid. Failed admin calls throw std::runtime_error, which fails the test.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orvo::testing {

// What a minted cloud token carries; empty fields take the stand-in's defaults (role "owner",
// libraryIds "*", ttl 3600 s, the current key, its issuer, audience "os:" + serverId, EdDSA).
struct TokenRequest {
  std::string serverId{};
  std::string userId{};
  std::string role{};
  std::optional<boost::json::value> libraryIds{};  // "*", an array of ids, or null
  std::string deviceId{};
  std::optional<int64_t> ttl{};        // seconds; <= 0 gives a token already expired
  std::optional<int64_t> notBefore{};  // seconds from now before which the token is not valid
  std::string kid{};
  std::string issuer{};
  std::string audience{};
  std::string alg{};  // "HS256" gives a token that no key set verifies
};

struct CloudToken {
  std::string token;
  std::string kid;
  std::string expiresAt;  // RFC 3339
};

// A fault injected into the stand-in's answers to paths beginning with path.
struct Fault {
  std::string path{};
  int status = 0;  // 0: answer normally after the delay
  int times = 0;   // 0: until cleared
  int delayMs = 0;
  std::optional<std::string> body{};  // the answer's body instead of a problem record
};

// One request the stand-in received on a protocol (non-admin) route.
struct ReceivedRequest {
  std::string method, path, query, body;
  boost::json::object headers;
};

class StandinCloud {
 public:
  // Starts the stand-in and waits for its ready line; extraArgs go on its command line.
  explicit StandinCloud(const std::vector<std::string>& extraArgs = {});
  ~StandinCloud();
  StandinCloud(const StandinCloud&) = delete;
  StandinCloud& operator=(const StandinCloud&) = delete;

  // "http://127.0.0.1:<port>": what ORVO_CLOUD_URL or a client's base URL is set to.
  const std::string& url() const { return url_; }
  // Where a default server issuer's tokens come from.
  static constexpr const char* DefaultIssuer = "https://api.orvo.app";

  // Registers a server as a claim would; answers {serverId, serverHash, directZone, ownerUserId}.
  boost::json::object registerServer(const std::string& serverId, const boost::json::object& publicJWK,
                                     const std::string& ownerUserId);
  CloudToken mint(const TokenRequest& req);
  // A new signing key; answers its key id.
  std::string addKey(bool publish, bool current);
  void publishKey(const std::string& kid);
  // Appends grants-page items to the server's grants feed.
  void addGrants(const std::string& serverId, const boost::json::array& items);
  // The grants-page item of the owner "owner" (grant "g1", version 1, every library).
  static boost::json::object ownerGrant(bool watchStateSync);
  // Appends watch-state items to the server's feed (they get "seq" 1, 2, ...; cursors are
  // feed positions, "0" the beginning).
  void addWatchState(const std::string& serverId, const boost::json::array& items);
  // The watch events the server uploaded that the cloud took, oldest first.
  boost::json::array watchEvents(const std::string& serverId) const;
  // Approves a claim request for the owner, so its next poll carries a claim token.
  void approveClaimRequest(const std::string& requestId, const std::string& ownerUserId);
  // A single-use claim token of the owner.
  std::string claimCode(const std::string& ownerUserId);
  // Sets what the cloud tells the server (observedPublicAddress, reachability, certRenewalDue,
  // grantsPageSize, forget).
  void setServer(const std::string& serverId, const boost::json::object& fields);
  // The PEM file of the certificate authority that signs the servers' certificates.
  std::string caFile() const { return state_.file("state/ca.pem"); }
  void fault(const Fault& f);
  void clearFaults();
  // The requests received on paths beginning with prefix, oldest first.
  std::vector<ReceivedRequest> requests(const std::string& prefix = "/") const;
  void clearRequests();

  // One admin call: method, path and JSON body; answers the JSON body (null when empty).
  boost::json::value call(const std::string& method, const std::string& path,
                          const boost::json::value& body = nullptr) const;

 private:
  struct HTTP;
  TempDir state_;
  pid_t pid_ = -1;
  std::string url_;
  std::unique_ptr<HTTP> http_;
};

}  // namespace orvo::testing
