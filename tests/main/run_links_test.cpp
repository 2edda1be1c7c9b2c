// Links planted in a library folder, through the real program: the server runs as root and the
// library's writer is an unprivileged user (uid 65534) who can make links there. A link is
// followed only for the owner of what it leads to, and no link or hard link to the database is
// ever opened for reading, so the database keeps its locks, its write-ahead log and every
// acknowledged write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "eventually.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace orvo::cmd::testing;

namespace {

// The unprivileged writer of the library folder.
constexpr uid_t Writer = 65534;

// A small film of seconds seconds (each length its own content), or "" when ffmpeg failed.
std::string filmAt(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=d=" + std::to_string(seconds) +
                    ":s=64x48:r=5 -c:v mpeg4 '" + path.string() + "'";
  return std::system(cmd.c_str()) == 0 ? path.string() : "";
}

void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// A symbolic link at at to target, owned by owner as its maker.
void plantLink(const fs::path& target, const fs::path& at, uid_t owner) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

constexpr auto OwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

class Links : public RunProgram {
 protected:
  // Claims the server for "owner" (no metadata service: nothing leaves this machine), starts
  // it, and creates the library "Films" over folder; answers its id once its first scan ended.
  std::string startWithLibrary(const fs::path& folder) {
    auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
    std::string serverId(server.at("serverId").as_string());
    cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false)});
    extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
    EXPECT_NO_FATAL_FAILURE(start());
    auth = "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner"}).token + "\r\n";
    auto created = call(port, "POST", "/v1/libraries", auth,
                        R"({"type":"movie","title":"Films","locations":[")" + folder.string() + R"("]})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id(json::parse(created.body).at("id").as_string());
    EXPECT_TRUE(scanned(id, 1)) << stderrText();
    return id;
  }

  // Whether the nth scan of the library finished.
  bool scanned(const std::string& libraryId, std::size_t nth) {
    return waitFor("Scan of library " + libraryId + " 'Films' finished in", nth);
  }

  // The library's items by title.
  std::map<std::string, std::string> items(const std::string& libraryId) { return itemsByTitle(port, auth, libraryId); }

  // The direct-play decision of an item.
  json::object decide(const std::string& itemId) {
    auto a = call(port, "POST", "/v1/playback/decisions", auth,
                  R"({"itemId":")" + itemId + R"(","protocol":"http","constraints":null})");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).as_object();
  }

  orvo::testing::StandinCloud cloud;
  std::string auth;
};

// The writer links a "film" to a root-only film and a sidecar to a root-only file, beside a
// film root linked in from its disk; the writer's links to their own films on another disk keep
// working. Nothing the writer could not read is catalogued or served.
TEST_F(Links, ALibraryWritersLinkServesOnlyWhatTheWriterCouldRead) {
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films", disk = media.path() / "disk", writers = media.path() / "writer-disk";
  ASSERT_NE(filmAt(disk / "Secret (2001).mkv", 1), "");
  fs::permissions(disk / "Secret (2001).mkv", OwnerOnly);
  const std::string secret = "WEBVTT\n\n00:00.000 --> 00:01.000\nroot only\n";
  writeFile(disk / "shadow.en.vtt", secret, OwnerOnly);
  ASSERT_NE(filmAt(disk / "Rooted (2003).mkv", 2), "");
  const std::string mine = filmAt(writers / "Mine (2002).mkv", 3);
  ASSERT_NE(mine, "");
  const std::string mineSubs = "WEBVTT\n\n00:00.000 --> 00:01.000\nthe writer's own\n";
  writeFile(writers / "Mine (2002).en.vtt", mineSubs, OwnerOnly);
  for (const fs::path& p : {writers, writers / "Mine (2002).mkv", writers / "Mine (2002).en.vtt"})
    ASSERT_EQ(::chown(p.c_str(), Writer, Writer), 0);

  plantLink(disk / "Secret (2001).mkv", films / "Stolen (2001)" / "Stolen (2001).mkv", Writer);
  plantLink(disk / "shadow.en.vtt", films / "Stolen (2001)" / "Stolen (2001).en.vtt", Writer);
  plantLink(disk / "Rooted (2003).mkv", films / "Rooted (2003)" / "Rooted (2003).mkv", 0);
  plantLink(disk / "shadow.en.vtt", films / "Rooted (2003)" / "Rooted (2003).en.vtt", Writer);
  plantLink(writers / "Mine (2002).mkv", films / "Mine (2002)" / "Mine (2002).mkv", Writer);
  plantLink(writers / "Mine (2002).en.vtt", films / "Mine (2002)" / "Mine (2002).en.vtt", Writer);

  const std::string library = startWithLibrary(films);
  auto titles = items(library);
  EXPECT_EQ(titles.count("Stolen"), 0u) << "a link its writer could not follow is no film";
  ASSERT_EQ(titles.count("Mine"), 1u);
  ASSERT_EQ(titles.count("Rooted"), 1u);
  const std::string stolen = (films / "Stolen (2001)" / "Stolen (2001).mkv").string();
  EXPECT_TRUE(waitForServerLog("Scanner: not cataloguing '" + stolen + "' — the link " + stolen +
                               " belongs to uid 65534 but what it leads to belongs to uid 0"))
      << serverLog();

  // The films linked in play; of the side files only the writer's own is listed and served.
  std::map<std::string, std::string> served;  // subtitle bytes by title
  for (const auto& [title, id] : titles) {
    auto d = decide(id);
    std::string direct(d.at("directUrl").as_string());
    auto file = call(port, "GET", direct);
    EXPECT_EQ(file.status, 200) << title;
    for (const auto& s : d.at("subtitles").as_array()) {
      auto vtt = call(port, "GET", std::string(s.at("url").as_string()));
      EXPECT_NE(vtt.body, secret) << title;
      if (vtt.status == 200) served[title] = vtt.body;
    }
    // The planted sidecar, asked for by its index, is no stream of the part.
    std::string part = direct.substr(std::string("/v1/parts/").size());
    std::string token = direct.substr(direct.find("token=") + 6);
    part = part.substr(0, part.find('/'));
    auto planted = call(port, "GET", "/v1/parts/" + part + "/subtitles/1000.vtt?token=" + token);
    if (title == "Rooted") {
      EXPECT_EQ(planted.status, 404) << planted.body;
    }
    EXPECT_NE(planted.body, secret) << title;
  }
  EXPECT_EQ(served, (std::map<std::string, std::string>{{"Mine", mineSubs}}));
}

// The writer swaps a catalogued film for a hard link to the database, links the database in as
// a film, and the film is asked for and the library scanned while the server runs: no descriptor
// of the database is opened and closed outside SQLite, so the server keeps its locks, an
// ordinary sqlite3 read beside it leaves the write-ahead log in place, and every write the server
// acknowledged survives a restart.
TEST_F(Links, ALinkToTheDatabaseLeavesItsLocksAndEveryAcknowledgedWrite) {
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films";
  for (int n = 1; n <= 4; ++n)
    ASSERT_NE(filmAt(films / ("Film " + std::to_string(n) + " (200" + std::to_string(n) + ")") /
                         ("Film " + std::to_string(n) + " (200" + std::to_string(n) + ").mkv"),
                     n),
              "");
  const std::string library = startWithLibrary(films);
  auto titles = items(library);
  ASSERT_EQ(titles.size(), 4u);
  ASSERT_EQ(titles.count("Film 1"), 1u);
  const fs::path first = films / "Film 1 (2001)" / "Film 1 (2001).mkv";
  const std::string direct(decide(titles.at("Film 1")).at("directUrl").as_string());
  titles.erase("Film 1");  // whatever the scan makes of it once swapped

  std::map<std::string, int> rated;  // every rating the server acknowledged
  auto rate = [&](int value) {
    for (const auto& [title, id] : titles) {
      const std::string body = R"({"rating":)" + std::to_string(value) + "}";
      auto a = call(port, "PUT", "/v1/items/" + id + "/rating",
                    auth + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
      ASSERT_EQ(a.status, 204) << a.body;
      rated[id] = value;
    }
  };
  rate(3);

  // The catalogued film becomes the database itself, hard-linked in its place: no link on the
  // way, so only what the path leads to tells it apart. Beside it a link to the database.
  const fs::path swapped = films / "Film 1 (2001)" / "swapped.tmp";
  fs::create_hard_link(dir / "orvo.db", swapped);
  fs::rename(swapped, first);
  plantLink(dir / "orvo.db", films / "Db (2009)" / "Db (2009).mkv", Writer);
  EXPECT_EQ(call(port, "GET", direct).status, 404);
  auto queued = call(port, "POST", "/v1/libraries/" + library + "/scan", auth);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(scanned(library, 2)) << stderrText();
  rate(7);

  // An ordinary read beside the server: it deletes the log only when no one else holds the
  // database.
  ASSERT_EQ(
      std::system(("sqlite3 '" + (dir / "orvo.db").string() + "' 'SELECT count(*) FROM items;' >/dev/null").c_str()),
      0);
  EXPECT_TRUE(fs::exists(dir / "orvo.db-wal")) << "the server's write-ahead log was deleted under it";
  ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 5000' '" + (dir / "orvo.db").string() +
                         "' \"INSERT INTO cloud_state(key, value, updated_at) VALUES ('outside', '1', 0);\"")
                            .c_str()),
            0);
  rate(9);

  ASSERT_TRUE(sendSignal(SIGTERM));
  ASSERT_EQ(waitExit(), 0) << stderrText();
  // Started again on the same port, its output after the last run's, so that the last run's
  // "Listening" line is not taken for this one's.
  launch(true);
  ASSERT_TRUE(waitFor("msg=\"Listening on 0.0.0.0:" + std::to_string(port) + "\"", 2)) << stderrText();
  for (const auto& [id, value] : rated) {
    auto item = call(port, "GET", "/v1/items/" + id, auth);
    ASSERT_EQ(item.status, 200) << item.body;
    const json::value state = json::parse(item.body).at("userState");
    EXPECT_EQ(state.at("rating").to_number<double>(), value) << "item " << id;
  }
}

}  // namespace
