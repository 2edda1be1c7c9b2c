// The owner's administration through the real program: a claimed server with a scanned film
// library, matched against the stand-in metadata service, where the owner downloads both
// diagnostics archives, deletes a media file, re-matches a film and reads the network, the
// transcoder and the maintenance tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "eventually.h"
#include "run_program.h"
#include "standin_server.h"
#include "temp_dir.h"
#include "zip_entries.h"

namespace json = boost::json;
using namespace orvo::cmd::testing;

namespace {

// The archive's entry names in order, each entry extracted into folder under its name.
std::vector<std::string> unzip(const std::string& bytes, const fs::path& folder) {
  auto entries = orvo::testing::Unzip(bytes);
  fs::create_directories(folder);
  for (const auto& e : entries) std::ofstream(folder / e.name, std::ios::binary) << e.data;
  return orvo::testing::ZipNames(entries);
}

// What PRAGMA integrity_check says of a database file.
std::string integrity(const fs::path& file) {
  auto pool = orvo::db::Pool::Open(file);
  // A failure to open or query is returned as its message, so a caller comparing with "ok" fails
  // and prints the cause.
  if (!pool) return pool.error().Message();
  std::string verdict;
  auto q = (*pool)->Query(orvo::base::Context(), "PRAGMA integrity_check");
  if (!q) return q.error().Message();
  if (auto one = q->One([&](const orvo::db::Row& r) { verdict = r.Text(0); }); !one) return one.error().Message();
  return verdict;
}

// A film of libx264 video and AAC audio; films of different lengths differ in content too.
void makeFilm(const fs::path& file, int seconds) {
  fs::create_directories(file.parent_path());
  std::string d = std::to_string(seconds);
  // The seconds set the length of picture and tone alike: at 10 frames a second, 1 gives 10 frames
  // and 2 gives 20. The shell runs this line, so the quotes keep the spaces and parentheses of
  // "The Matrix (1999)" in one argument; a path holding a single quote would end them early.
  // ASSERT_EQ returns from the function it stands in, which must therefore return void.
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=d=" + d + ":s=64x48:r=10 " +
                         "-f lavfi -i sine=d=" + d + " -c:v libx264 -c:a aac -shortest '" + file.string() + "'")
                            .c_str()),
            0);
}

// One long run whose steps build on each other: grant, films and environment are ready before the
// start, the library is scanned before anything reads it, and Arrival is deleted before The
// Matrix, the film that remains, is matched anew.
TEST_F(RunProgram, TheOwnerAdministersAClaimedServer) {
  orvo::testing::StandinCloud cloud;
  orvo::testing::StandinMetadata metadata;
  auto server = claimWith(cloud, "owner", [&](orvo::config::Config& cfg) { cfg.metadata.url = metadata.url(); });
  std::string serverId(server.at("serverId").as_string());
  cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
  orvo::testing::TempDir media;  // beside the data directory, never inside it
  fs::path films = media.path() / "Films";
  fs::path matrix = films / "The Matrix (1999)" / "The Matrix (1999).mp4";
  fs::path arrival = films / "Arrival (2016)" / "Arrival (2016).mp4";
  makeFilm(matrix, 1);
  makeFilm(arrival, 2);

  extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
  start({{"allowMediaDeletion", "1"}});
  // The line ends in its own CRLF, so that a request can append further header lines to it, as the
  // PUT of the match does.
  std::string owner =
      "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner", .role = "owner"}).token + "\r\n";
  auto get = [&](const std::string& path) { return call(port, "GET", path, owner); };

  // No scan is requested here: creating the library sets one off, and the wait below ends on the
  // log line that names this library's id and title. Listed earlier, the items could still be
  // missing.
  Answer created = call(
      port, "POST", "/v1/libraries", owner,
      json::serialize(json::object{{"type", "movie"}, {"title", "Films"}, {"locations", json::array{films.string()}}}));
  ASSERT_EQ(created.status, 201) << created.body;
  std::string libraryId(json::parse(created.body).at("id").as_string());
  ASSERT_TRUE(waitFor("Scan of library " + libraryId + " 'Films' finished in")) << stderrText();
  std::map<std::string, json::object> byTitle;
  // The parsed page has a name because the loop walks a reference into it; a temporary could be
  // destroyed before the first item is read.
  json::value page = json::parse(get("/v1/libraries/" + libraryId + "/items").body);
  for (const auto& item : page.at("items").as_array()) {
    auto full = json::parse(get("/v1/items/" + std::string(item.at("id").as_string())).body).as_object();
    byTitle[std::string(full.at("title").as_string())] = full;
  }
  // Stops here if a title is absent: further down, operator[] would quietly insert an empty object
  // and at() would then throw.
  ASSERT_TRUE(byTitle.contains("The Matrix") && byTitle.contains("Arrival")) << byTitle.size() << " titles\n"
                                                                             << stderrText();

  // Both diagnostics archives, once the owner's grant has been mirrored.
  std::string token;
  Answer logs;
  // Each try mints a fresh token, since either request may be refused until the grant has arrived.
  // The token and the answer live outside the lambda: the last successful pair is checked below,
  // and the token is used once more for the databases.
  ASSERT_TRUE(orvo::testing::Eventually([&] {
    Answer minted = call(port, "POST", "/v1/diagnostics/token", owner);
    if (minted.status != 200) return false;
    token = json::parse(minted.body).at("token").as_string().c_str();
    logs = call(port, "GET", "/v1/diagnostics/logs?token=" + token);
    return logs.status == 200;
  })) << logs.status
      << " " << logs.body;
  EXPECT_NE(logs.head.find("Content-Type: application/zip"), std::string::npos) << logs.head;
  auto logEntries = unzip(logs.body, dir / "unzipped-logs");
  ASSERT_FALSE(logEntries.empty());
  EXPECT_EQ(logEntries.front(), "server-info.txt");
  EXPECT_NE(std::find(logEntries.begin(), logEntries.end(), "orvo-server.log"), logEntries.end());
  std::string report = readFile(dir / "unzipped-logs" / "server-info.txt");
  // The text searched for stops before the zone's name, which is left open. The library's line is
  // matched through its folder, with 2 items for the two films made above.
  EXPECT_NE(report.find("claimed: yes (zone "), std::string::npos) << report;
  EXPECT_NE(report.find(libraryId + " movie 'Films' (2 items) " + films.string()), std::string::npos) << report;

  Answer databases = call(port, "GET", "/v1/diagnostics/database?token=" + token);
  ASSERT_EQ(databases.status, 200) << databases.body;
  // The whole list is compared, so an additional entry or another order fails too. The integrity
  // checks then open the extracted copies, not the files the server is using.
  EXPECT_EQ(unzip(databases.body, dir / "unzipped-dbs"), (std::vector<std::string>{"orvo.db", "stats.db"}));
  EXPECT_EQ(integrity(dir / "unzipped-dbs" / "orvo.db"), "ok");
  EXPECT_EQ(integrity(dir / "unzipped-dbs" / "stats.db"), "ok");
  // No working copy may stay behind after the downloads. The folder may also never have been made,
  // and is_empty throws on a missing path, so existence is asked first.
  EXPECT_TRUE(!fs::exists(dir / "cache" / "diag") || fs::is_empty(dir / "cache" / "diag"));

  // The owner deletes Arrival's only file: gone from disk and from the catalogue.
  const json::object& arrivalItem = byTitle["Arrival"];
  std::string arrivalId(arrivalItem.at("id").as_string());
  // The film was made as a single file, so the first part of the first media is the one to delete.
  std::string partId(arrivalItem.at("media").at(0).at("parts").at(0).at("id").as_string());
  Answer deleted = call(port, "DELETE", "/v1/items/" + arrivalId + "/parts/" + partId, owner);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_FALSE(fs::exists(arrival));
  EXPECT_EQ(get("/v1/items/" + arrivalId).status, 404);
  EXPECT_TRUE(fs::exists(matrix));

  // Fix Match: the scan matched The Matrix; the owner re-matches it as Inception.
  std::string matrixId(byTitle["The Matrix"].at("id").as_string());
  auto search = json::parse(get("/v1/items/" + matrixId + "/matches?title=Inception").body).as_object();
  // The match before the change is pinned first; otherwise the check after the PUT could pass
  // without anything having changed.
  EXPECT_EQ(search.at("current"), "orvo://movie/tmdb-603");
  ASSERT_FALSE(search.at("candidates").as_array().empty()) << json::serialize(search);
  EXPECT_EQ(search.at("candidates").at(0).at("guid"), "orvo://movie/tmdb-27205");
  std::string choice = R"({"guid":"orvo://movie/tmdb-27205"})";
  // The length is written out for this PUT, 34 bytes for the choice above, whereas the POST that
  // created the library passes its body without one.
  Answer applied = call(port, "PUT", "/v1/items/" + matrixId + "/match",
                        owner + "Content-Length: " + std::to_string(choice.size()) + "\r\n", choice);
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto rematched = json::parse(applied.body).as_object();
  EXPECT_EQ(rematched.at("title"), "Inception");
  EXPECT_EQ(rematched.at("year"), 2010);
  // Read again with a request of its own: the new match must be stored, not merely repeated in the
  // reply to the PUT.
  EXPECT_EQ(json::parse(get("/v1/items/" + matrixId + "/matches").body).at("current"), "orvo://movie/tmdb-27205");

  // The network, the transcoder and the maintenance tasks.
  Answer network = get("/v1/network");
  ASSERT_EQ(network.status, 200) << network.body;
  auto net = json::parse(network.body).as_object();
  EXPECT_EQ(net.at("port"), port);
  // The interfaces depend on the machine, so only the type is checked, as with the hardware
  // devices below.
  EXPECT_TRUE(net.at("interfaces").is_array());
  EXPECT_EQ(net.at("discovery").at("enabled"), false);
  EXPECT_EQ(net.at("relay").at("enabled"), true);

  Answer transcoder = get("/v1/transcoder");
  ASSERT_EQ(transcoder.status, 200) << transcoder.body;
  auto caps = json::parse(transcoder.body).as_object();
  // This ties the test to a machine with ffmpeg at this very path, while makeFilm takes whichever
  // the shell finds.
  EXPECT_EQ(caps.at("ffmpegPath"), "/usr/bin/ffmpeg");
  EXPECT_TRUE(caps.at("hwDevices").is_array());
  EXPECT_EQ(caps.at("tempDir").at("effective"), (dir / "cache" / "transcode").string().c_str());

  Answer taskList = get("/v1/tasks");
  ASSERT_EQ(taskList.status, 200) << taskList.body;
  auto list = json::parse(taskList.body).as_object();
  std::vector<std::string> names;
  for (const auto& t : list.at("items").as_array()) names.emplace_back(t.at("name").as_string());
  // A task added or removed changes this count. The assertion also guards front(), which must not
  // be called on an empty vector.
  ASSERT_EQ(names.size(), 10u) << taskList.body;
  EXPECT_EQ(names.front(), "backup-database");
  EXPECT_EQ(list.at("backup").at("effective"), (dir / "backups").string().c_str());
  EXPECT_TRUE(list.at("window").at("open").is_bool());

  // The server runs until it is told to stop, so the signal goes out before the wait; an exit code
  // of 0 shows that it ended in order.
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
}

}  // namespace
