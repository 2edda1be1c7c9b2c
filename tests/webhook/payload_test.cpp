/*
 * Checks the JSON bodies built from server events. The fixture stores one account, one film and
 * one episode; body() wraps event data in an event with a fixed time, builds the payload from it
 * and the store, and returns the text. Whole bodies are compared with golden files, while smaller
 * cases check missing fields and the reading of ids in their various forms.
 */
#include "webhook/payload.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../store/write_fixture.h"
#include "base/json.h"

namespace orvo::webhook {
namespace {

namespace json = boost::json;

const ServerRef server{"5f0c6a1e-0000-4000-8000-000000000001", "Living room"};

// Compares text with tests/webhook/golden/<name>.json; ORVO_UPDATE_GOLDEN=1 rewrites the file.
void expectGolden(const std::string& name, const std::string& text) {
  std::string path = std::string(ORVO_SOURCE_DIR) + "/tests/webhook/golden/" + name + ".json";
  // Any value of the variable triggers the rewrite, since only its presence is tested. The
  // temporary stream is closed at the end of the statement, so the read below sees the new text
  // and the comparison passes.
  if (std::getenv("ORVO_UPDATE_GOLDEN")) std::ofstream(path) << text << "\n";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  // Golden files end in a newline that the body itself lacks.
  EXPECT_EQ(text + "\n", want.str()) << name;
}

class PayloadTest : public store::WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so this stops the setup from
    // going on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Only user-1 has an account; events for user-2 therefore exercise the unknown user.
    exec(
        "INSERT INTO accounts(principal_id, display_name, user_type, updated_at) VALUES ('user-1', 'Alice', 'owner', "
        "1)");
    int64_t films = library("movie", {"/media/films"});
    auto heat = file("/media/films/Heat (1995).mkv", "heat", "Heat");
    heat.Year = 1995;
    filmID_ = commitOne(films, heat).ItemID;
    shows_ = library("show", {"/media/shows"});
    episodeID_ = episode(shows_, "Severance", 2, 5, "/media/shows/Severance/S02E05.mkv", "sev").ItemID;
    // Ids start at 0 in the fixture, so a failed insert is caught here and not as a puzzling
    // golden mismatch.
    ASSERT_GT(filmID_, 0);
    ASSERT_GT(episodeID_, 0);
  }

  std::string body(std::string type, json::value data) {
    // The fixed time keeps the golden text the same on every run.
    events::Event ev{std::move(type), "2026-03-07T09:05:03.042Z", false, events::MakeData(std::move(data))};
    return base::WriteJSON(Payload(ctx_, *store_, server, ev), true);
  }

  int64_t filmID_ = 0, episodeID_ = 0, shows_ = 0;
};

TEST_F(PayloadTest, MatchesTheGoldenBodies) {
  // The item id comes as text here, as an integer in the stop event and as a double in the
  // activity event, so the golden bodies cover all three forms.
  expectGolden(
      "media_play",
      body("media.play",
           json::object{{"userId", "user-1"},
                        {"deviceId", "dev-9"},
                        {"itemId", std::to_string(episodeID_)},
                        {"npId", "np-1"},
                        {"state", "playing"},
                        {"timeMs", 1234},
                        {"durationMs", int64_t{5'400'000}},
                        {"lan", true},
                        {"sessionId", "s-1"},
                        {"connection", "lan"},
                        {"player", json::object{{"product", "Orvo Web"}, {"name", "Chrome"}, {"platform", "Linux"}}}}));
  // An unknown user, no player table, no session id, an item that no longer exists.
  expectGolden("media_stop_item_gone", body("media.stop", json::object{{"userId", "user-2"},
                                                                       {"itemId", 999999},
                                                                       {"libraryId", "3"},
                                                                       {"title", "Gone Film"},
                                                                       {"state", "stopped"},
                                                                       {"timeMs", 10},
                                                                       {"connection", "wan"}}));
  expectGolden(
      "library_new",
      body("activity",
           json::object{{"kind", "item.added"}, {"libraryId", 1}, {"itemId", double(filmID_)}, {"title", "Heat"}}));
  // The event data is an array, not an object, so there are no fields to read, yet a body must
  // still be produced.
  expectGolden("media_pause_no_table", body("media.pause", json::array{1, 2}));
}

TEST_F(PayloadTest, LeavesTheSessionStateEmptyWhenItIsNoText) {
  // A state that is a number becomes an empty text. The item and user are left out entirely when
  // the event names none.
  auto got = json::parse(body("media.resume", json::object{{"state", 3}})).as_object();
  EXPECT_EQ(json::serialize(got["session"]), R"({"state":""})");
  EXPECT_FALSE(got.contains("item"));
  EXPECT_FALSE(got.contains("user"));
}

TEST(AsID, ReadsIDsOfEveryForm) {
  // Numbers outside the int64 range are clamped: the largest uint64 gives INT64_MAX, and overlong
  // text gives INT64_MAX or INT64_MIN by its sign. Fractions are cut, so 42.9 gives 42. Text must
  // be a number from end to end: "17a" gives 0 and not 17, and a leading space also gives 0.
  const std::vector<std::pair<json::value, int64_t>> cases = {
      {json::value(42), 42},
      {json::value(uint64_t{18446744073709551615u}), INT64_MAX},
      {json::value(42.9), 42},
      {json::value("17"), 17},
      {json::value("+17"), 17},
      {json::value("-17"), -17},
      {json::value("17a"), 0},
      {json::value(" 17"), 0},
      {json::value(""), 0},
      {json::value("99999999999999999999"), INT64_MAX},
      {json::value("-99999999999999999999"), INT64_MIN},
      {json::value(true), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(AsID(&v), want) << json::serialize(v);
  // A missing value gives 0 like an unreadable one, so callers can't tell the two apart.
  EXPECT_EQ(AsID(nullptr), 0);
}

}  // namespace
}  // namespace orvo::webhook
