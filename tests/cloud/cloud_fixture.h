// A server identity, the stand-in cloud that knows it, and clients with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "cloud/client.h"
#include "httplog/curl_transport.h"
#include "identity/identity.h"
#include "standin_cloud.h"
#include "temp_dir.h"

namespace orvo::cloud {

namespace json = boost::json;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::StandinCloud;

inline constexpr const char* Owner = "user-owner";

inline json::object JWKOf(const identity::Identity& id) {
  json::object jwk;
  for (const auto& [k, v] : id.PublicJWK()) jwk[k] = v;
  return jwk;
}

class CloudTest : public ::testing::Test {
 protected:
  // The identity folder is made before Load is pointed at it. A failed load throws, because
  // gtest's fatal ASSERT macros return from the function and so cannot be used in a constructor.
  CloudTest() {
    std::filesystem::create_directories(dir_.file("identity"));
    auto loaded = identity::Load(dir_.file("identity"));
    if (!loaded) throw std::runtime_error(loaded.error().Message());
    id_ = *loaded;
  }

  // The constructor does not call this, so a derived fixture does it in SetUp before making calls
  // that need a known server.
  void registerServer() { cloud_.registerServer(id_.serverID, JWKOf(id_), Owner); }

  std::unique_ptr<Client> newClient(std::string baseURL = "", std::string issuer = StandinCloud::DefaultIssuer) {
    ClientOptions opts{.baseURL = baseURL.empty() ? cloud_.url() : baseURL,
                       .tokenIssuer = std::move(issuer),
                       .version = "1.2.3",
                       .log = std::nullopt,
                       .now = [this] { return system_clock::time_point(seconds(clock_.load())); }};
    return std::make_unique<Client>(std::move(opts), id_, transport_, ids_);
  }

  std::size_t count(const std::string& path) const { return cloud_.requests(path).size(); }
  std::string statusPath() const { return "/v1/servers/" + id_.serverID + "/status"; }

  // A heartbeat-shaped call through withBearer.
  base::Result<void> putStatus(Client& c) {
    return c.WithBearer(base::Context(), [&](const std::string& token) -> base::Result<void> {
      auto r = c.SendJSON(base::Context(), "PUT", statusPath(), token, json::object{{"port", 41400}});
      if (!r) return base::Fail(r.error());
      return {};
    });
  }

  testing::TempDir dir_;
  StandinCloud cloud_;
  identity::Identity id_;
  httplog::CurlTransport transport_;
  httplog::CallIDs ids_;
  // Whole seconds since the epoch, starting at real time. It is atomic because a client may read
  // it on another thread, as the heartbeat loop's client does.
  std::atomic<int64_t> clock_{system_clock::now().time_since_epoch() / seconds(1)};
};

}  // namespace orvo::cloud
