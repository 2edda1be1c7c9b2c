// A catalogue of films with canonical GUIDs whose user u1 has watch sync on, a server the
// stand-in cloud knows, and a client of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/client.h"
#include "db/open.h"
#include "httplog/curl_transport.h"
#include "identity/identity.h"
#include "standin_cloud.h"
#include "store/store.h"
#include "temp_dir.h"

namespace orvo::watchsync {

namespace json = boost::json;

class WatchTest : public ::testing::Test {
 protected:
  // Sets up the pieces in the order they depend on each other: the identity comes first, since its
  // server id and public key are registered with the cloud before the client that uses them is
  // made. The store needs both databases open.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("identity"));
    id_ = identity::Load(dir_.file("identity")).value();
    json::object jwk;
    for (const auto& [k, v] : id_.PublicJWK()) jwk[k] = v;
    cloud_.registerServer(id_.serverID, jwk, "u1");
    client_ = std::make_unique<cloud::Client>(
        cloud::ClientOptions{
            .baseURL = cloud_.url(), .tokenIssuer = testing::StandinCloud::DefaultIssuer, .version = "1.2.3"},
        id_, transport_, ids_);
    auto dbs = db::Open(dir_.file("orvo.db"), dir_.file("stats.db"));
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // without a store.
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    st_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    // Library 1 is the one films() refers to. The grant's last column, watch_sync, is what turns
    // sync on for u1.
    exec(R"(
      INSERT INTO libraries(id, type, title, created_at, updated_at) VALUES (1, 'movie', 'Films', 1, 1);
      INSERT INTO grants(grant_id, principal_id, user_type, display_name, revoked, version, updated_at, watch_sync)
        VALUES ('g1', 'u1', 'owner', 'U1', 0, 1, 1, 1);
    )");
  }

  // A failed script ends just this helper; the caller carries on with the failure recorded.
  void exec(const std::string& sql) { ASSERT_TRUE(dbs_.catalogue->Conn(ctx_)->ExecScript(sql)); }
  // Films 1..n with the GUIDs orvo://movie/tmdb-<id>.
  void films(int n) {
    std::string sql;
    // Ids are given explicitly, so film i is item i and its GUID ends in the same number. Tests
    // rely on this when they match cloud states to local rows.
    for (int i = 1; i <= n; ++i) {
      sql +=
          "INSERT INTO items(id, library_id, metadata_type, guid, title, sort_title, year, added_at, updated_at)"
          " VALUES (" +
          std::to_string(i) + ", 1, 'movie', '" + guid(i) + "', 'Film " + std::to_string(i) + "', 'Film', 2000, 1, 1);";
    }
    exec(sql);
  }
  static std::string guid(int i) { return "orvo://movie/tmdb-" + std::to_string(i); }
  int64_t scalar(const std::string& sql) {
    // Stays -1 if the query fails, which no row count can equal.
    int64_t n = -1;
    auto q = dbs_.catalogue->Query(ctx_, sql);
    EXPECT_TRUE(q) << q.error().Message();
    if (q) {
      EXPECT_TRUE(q->One([&](const db::Row& r) { n = r.Int64(0); }));
    }
    return n;
  }

  // Members are destroyed in reverse order, so the store goes before the database handles and the
  // client before the transport and identity it was built with.
  testing::TempDir dir_;
  base::Context ctx_;
  testing::StandinCloud cloud_;
  identity::Identity id_;
  httplog::CurlTransport transport_;
  httplog::CallIDs ids_;
  std::unique_ptr<cloud::Client> client_;
  db::Databases dbs_;
  std::unique_ptr<store::Store> st_;
};

}  // namespace orvo::watchsync
