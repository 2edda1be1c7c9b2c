// A Matcher against a stand-in metadata service started for the test, with the stand-in's
// request log and admin routes at hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "capture_log.h"
#include "httplog/orvo_client.h"
#include "provider/matcher.h"
#include "standin_server.h"

namespace orvo::provider::testing {

// One request as the stand-in recorded it.
struct Seen {
  std::string path;
  std::string query;
  std::string client;  // the Orvo-Client header
  int64_t connection = 0;
};

class MatcherTest : public ::testing::Test {
 protected:
  std::string tmdb() const { return standin.url("/tmdb"); }
  std::string tvdb() const { return standin.url("/tvdb/"); }

  // Adds entries (a JSON object or list) to the stand-in's catalogue.
  void entries(const std::string& json) { ASSERT_EQ(standin.post("/__admin/entries", json).status, 201); }
  void fault(const std::string& json) { ASSERT_EQ(standin.post("/__admin/faults", json).status, 201); }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    auto doc = boost::json::parse(standin.get("/__admin/requests").body);
    for (const auto& r : doc.at("requests").as_array()) {
      const auto& headers = r.at("headers").as_object();
      const auto* client = headers.if_contains("Orvo-Client");
      out.push_back({std::string(r.at("path").as_string()), std::string(r.at("query").as_string()),
                     client ? std::string(client->as_string()) : "", r.at("connection").as_int64()});
    }
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.path);
    return out;
  }

  orvo::testing::StandinMetadata standin;
  std::shared_ptr<orvo::testing::CaptureLog> log = std::make_shared<orvo::testing::CaptureLog>();
  httplog::CallIDs ids;
  Matcher matcher{"1.2.3", base::Logger(log), ids};
  base::Context ctx;
};

}  // namespace orvo::provider::testing
