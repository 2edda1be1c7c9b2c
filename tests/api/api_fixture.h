// The API server over real parts for tests: a data directory in a temporary folder with its
// configuration, identity and both databases, the event bus, a capturing log, and the server's
// handler served on 127.0.0.1 by the real HTTP front.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "auth/verifier.h"
#include "base/kept_files.h"
#include "base/log.h"
#include "capture_log.h"
#include "config/config.h"
#include "db/open.h"
#include "events/bus.h"
#include "identity/identity.h"
#include "net_client.h"
#include "standin_cloud.h"
#include "store/probed_file.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::api::testing {

// A request to send: method, path and target, header lines (each ending in CRLF) and body.
struct Call {
  std::string method = "GET";
  std::string target;
  std::string headers;
  std::string body;
  std::string host = "127.0.0.1";  // the Host header
};

// The title of a problem answer; "" for any other answer.
std::string ProblemTitle(const listener::testing::Response& r);

// A route's path with every parameter filled: ids as "1", "{x}.vtt" as "1.vtt", an image kind as
// "poster".
std::string ConcretePath(std::string_view pattern);

class APIFixture {
 public:
  // Builds everything but the server in a data folder of that name; adjust services() and then
  // call serve(). With seed, the data folder starts as a copy of that folder.
  explicit APIFixture(const std::string& dataName = "data", const std::string& seed = "");
  ~APIFixture();

  Services& services() { return svc_; }
  // Starts the stand-in cloud and a token Verifier over its key set; the server is claimed
  // while claimed() holds.
  void withVerifier();
  std::atomic<bool>& claimed() { return claimed_; }
  // The verifier's token checks so far: each asks first whether the server is claimed.
  int tokenChecks() const { return tokenChecks_.load(); }
  // A cloud token of the stand-in for this server (role, user and device from req).
  std::string token(orvo::testing::TokenRequest req);
  // The mirrored grant of a user ("*": every library, else a JSON array of library ids).
  void grant(const std::string& user, const std::string& userType, bool revoked = false,
             const std::string& libraryIDs = "*");
  auth::Verifier& verifier() { return *verifier_; }
  // The stand-in cloud that withVerifier started.
  orvo::testing::StandinCloud& cloud() { return *cloud_; }
  // A film (or show) library over folder, and a film file in it committed and probed as the
  // scanner does (with the file's size and modification time when it exists).
  int64_t library(const std::string& folder, const std::string& type = "movie");
  struct Film {
    int64_t item = 0, part = 0;
  };
  Film film(int64_t libraryID, const std::string& path);
  // The same with the probe facts given (path, media and streams); the rest filled in, the size
  // and time from the file.
  Film film(int64_t libraryID, store::ProbedFile probed);
  // An episode file filed under its show and season, committed as the scanner does.
  Film episode(int64_t libraryID, const std::string& show, int season, int number, const std::string& path);
  // The catalogue database itself, for rows the test sets directly.
  db::Pool& catalogue() { return *dbs_.catalogue; }
  db::Pool& stats() { return *dbs_.stats; }
  int grantsSyncRequests() const { return syncRequests_; }
  // Builds the server from services() and serves its handler (as wrap makes it over, when given).
  void serve(std::function<listener::Handler(listener::Handler)> wrap = {});

  Server& server() { return *server_; }
  store::Store& st() { return *st_; }
  config::Config& cfg() { return *cfg_; }
  const identity::Identity& id() const { return id_; }
  events::Bus& bus() { return *bus_; }
  orvo::testing::CaptureLog& logs() { return *capture_; }
  const std::string& dataDir() const { return dataDir_; }
  // The files the server keeps in the data folder, as the run command hands them on.
  const base::KeptFiles& kept() const { return *kept_; }
  int port() const { return front_->port; }

  // One request on its own connection; the parsed response.
  listener::testing::Response send(const Call& c) const;
  listener::testing::Response get(const std::string& target, const std::string& headers = "") const {
    return send({"GET", target, headers, ""});
  }

 private:
  orvo::testing::TempDir tmp_;
  std::string dataDir_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<base::KeptFiles> kept_;
  identity::Identity id_;
  db::Databases dbs_;
  std::optional<store::Store> st_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<orvo::testing::CaptureLog> capture_;
  std::unique_ptr<orvo::testing::StandinCloud> cloud_;
  std::unique_ptr<auth::Verifier> verifier_;
  std::atomic<bool> claimed_{true};
  std::atomic<int> tokenChecks_{0};
  std::atomic<int> syncRequests_{0};
  int64_t grantVersion_ = 0;
  Services svc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<listener::testing::Front> front_;
};

}  // namespace orvo::api::testing
