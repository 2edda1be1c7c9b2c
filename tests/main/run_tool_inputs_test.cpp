// What ffmpeg and ffprobe read, through the real program: nothing but the descriptors the server
// opened and checked, each read as what it is taken for. A playlist or a WebVTT file saved under
// a film's name is no film (no duration, no streams, no poster, no HLS session); a burnt-in
// subtitle file moved away, or swapped for a link its rule refuses, starts no session; and no
// other local account reads anything under the data directory while a transcode runs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "clips.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"
#include "temp_dir.h"

namespace orvo::cmd::testing {
namespace {

namespace json = boost::json;

// The unprivileged account that writes into the library folder and tries to read the data
// directory.
constexpr uid_t Other = 65534;

// A generated film at path (MakeFilm's), its folder made first; "" when ffmpeg failed.
std::string madeFilm(const fs::path& path, int seconds) {
  fs::create_directories(path.parent_path());
  return orvo::testing::MakeFilm(path, seconds);
}

void putFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class ToolInputs : public RunProgram {
 protected:
  // Claims the server (no metadata service: nothing leaves this machine) for "owner", with the
  // household user "u1" granted every library, starts it with prefs, and creates the library
  // "Films" over folder; its id once its first scan ended.
  std::string startWithFilms(const fs::path& folder, std::map<std::string, std::string> prefs = {}) {
    auto server = claimWith(cloud, "owner", [](orvo::config::Config& cfg) { cfg.metadata.url = ""; });
    const std::string serverId(server.at("serverId").as_string());
    json::object household = orvo::testing::StandinCloud::ownerGrant(false);
    household["grantId"] = "g2";
    household["userId"] = "u1";
    household["userType"] = "household";
    household["displayName"] = "House";
    cloud.addGrants(serverId, {orvo::testing::StandinCloud::ownerGrant(false), household});
    extraEnv = {"ORVO_CLOUD_URL=" + cloud.url()};
    beforeStart();
    EXPECT_NO_FATAL_FAILURE(start(std::move(prefs)));
    owner = "Authorization: Bearer " + cloud.mint({.serverId = serverId, .userId = "owner"}).token + "\r\n";
    house = "Authorization: Bearer " +
            cloud.mint({.serverId = serverId, .userId = "u1", .role = "household", .deviceId = "d1"}).token + "\r\n";
    auto created = call(port, "POST", "/v1/libraries", owner,
                        R"({"type":"movie","title":"Films","locations":[")" + folder.string() + R"("]})");
    EXPECT_EQ(created.status, 201) << created.body;
    std::string id(json::parse(created.body).at("id").as_string());
    EXPECT_TRUE(waitFor("Scan of library " + id + " 'Films' finished in")) << stderrText();
    return id;
  }
  // Runs between the claim and the start.
  virtual void beforeStart() {}

  // The library's items by title, as the owner lists them.
  std::map<std::string, std::string> items(const std::string& libraryId) {
    return itemsByTitle(port, owner, libraryId);
  }

  // The household user's decision for an item.
  Answer decide(const std::string& itemId, const std::string& protocol, const std::string& constraints) {
    return call(port, "POST", "/v1/playback/decisions", house,
                R"({"itemId":")" + itemId + R"(","protocol":")" + protocol + R"(","constraints":)" + constraints + "}");
  }
  // The household user's session start for a decision.
  Answer startSession(const Answer& decision) {
    const json::object d = json::parse(decision.body).as_object();
    EXPECT_TRUE(d.contains("decisionId")) << decision.body;
    if (!d.contains("decisionId")) return {};
    return call(port, "POST", "/v1/playback/sessions", house,
                R"({"decisionId":")" + std::string(d.at("decisionId").as_string()) + R"(","startMs":0})");
  }

  // Waits until the log file of that name holds needle (lines reach the files after the answers).
  bool logHolds(const std::string& file, const std::string& needle) {
    auto until = std::chrono::steady_clock::now() + StartLimit;
    while (readFile(dir / "logs" / file).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  std::string scannerLog() const { return readFile(dir / "logs" / "orvo-scanner.log"); }
  std::string transcoderLog() const { return readFile(dir / "logs" / "orvo-transcoder.log"); }

  orvo::testing::StandinCloud cloud;
  std::string owner, house;
};

// The lines of text that hold every needle.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (std::all_of(needles.begin(), needles.end(), [&](const std::string& n) { return line.find(n) != line.npos; }))
      out.push_back(line);
    at = end + 1;
  }
  return out;
}

// A film folder holding a 103-byte HLS playlist naming a film only root reads, and one holding a
// WebVTT file, each saved under a film's name: ffprobe reads neither as media, so neither part
// gets a duration, streams or a poster, nor plays through an HLS session; one WARN line names each
// file and its format. A real film beside them keeps all of it.
TEST_F(ToolInputs, APlaylistOrASubtitleSavedAsAFilmIsNoFilm) {
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films", vault = media.path() / "vault";
  const fs::path secret = vault / "Secret (1999).mkv";
  ASSERT_NE(madeFilm(secret, 6), "");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(vault, fs::perms::owner_all);
  ASSERT_NE(madeFilm(films / "Film (2001)" / "Film (2001).mkv", 4), "");
  const fs::path playlist = films / "Playlist (2020)" / "Playlist (2020).mkv";
  putFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\n" + secret.string() + "\n#EXT-X-ENDLIST\n");
  const fs::path captions = films / "Captions (2021)" / "Captions (2021).mkv";
  putFile(captions, "WEBVTT\n\n00:00.000 --> 00:05.000\nNot a film\n");

  const std::string library = startWithFilms(films);
  auto titles = items(library);
  ASSERT_EQ(titles.size(), 3u) << stderrText();
  ASSERT_TRUE(logHolds("orvo-scanner.log", "Scan of library " + library + " 'Films' finished in")) << scannerLog();
  for (const auto& [title, path, format] :
       {std::tuple{"Playlist", playlist, "hls"}, {"Captions", captions, "webvtt"}}) {
    SCOPED_TRACE(title);
    ASSERT_EQ(titles.count(title), 1u);
    const std::string id = titles.at(title);
    auto item = call(port, "GET", "/v1/items/" + id, owner);
    ASSERT_EQ(item.status, 200) << item.body;
    const json::value row = json::parse(item.body);
    const json::object& m = row.at("media").as_array().at(0).as_object();
    EXPECT_EQ(m.at("durationMs"), 0) << item.body;
    EXPECT_TRUE(m.at("parts").as_array().at(0).at("streams").as_array().empty()) << item.body;
    EXPECT_FALSE(fs::exists(dir / "assets" / "items" / id / "poster.jpg"));
    // One WARN line at each scan.
    const auto warned =
        linesWith(scannerLog(), {" WARN - ", path.string(), std::string(format) + " is not a media container"});
    EXPECT_EQ(warned.size(), count(stderrText(), "Scan of library " + library + " 'Films' finished in"))
        << scannerLog();
    EXPECT_FALSE(warned.empty());

    auto hls = decide(id, "hls", R"({"directPlay":false})");
    EXPECT_EQ(hls.status, 503) << hls.body;
    EXPECT_EQ(hls.body.find("decisionId"), std::string::npos) << hls.body;
  }
  // The real film beside them: probed, with a poster, and played through a session.
  const std::string film = titles.at("Film");
  EXPECT_TRUE(fs::exists(dir / "assets" / "items" / film / "poster.jpg"));
  auto session = startSession(decide(film, "hls", R"({"directPlay":false})"));
  EXPECT_EQ(session.status, 200) << session.body;
}

// A household user's burnt-in sidecar: moved away after the decision, the session start answers
// 404 and no ffmpeg is started, neither then nor once a link is put in its place; swapped for a
// link the library's writer made to a file only root reads, it answers 404 too, with one WARN
// line. Put back, it burns in from the session's own copy.
TEST_F(ToolInputs, ABurntInSubtitleIsReadOnlyAsItsRuleSays) {
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films", vault = media.path() / "vault";
  const fs::path folder = films / "Film (2001)";
  ASSERT_NE(madeFilm(folder / "Film (2001).mkv", 12), "");
  const fs::path sidecar = folder / "Film (2001).en.srt";
  const std::string sidecarText = "1\n00:00:00,500 --> 00:00:02,000\nBeside the film\n\n";
  putFile(sidecar, sidecarText);
  const fs::path secret = vault / "secret.srt";
  putFile(secret, "1\n00:00:00,500 --> 00:00:02,000\nroot only\n\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

  const std::string library = startWithFilms(films);
  const std::string film = items(library).at("Film");
  const std::string burn = R"({"directPlay":false,"subtitleStreamIndex":1000,"subtitleMode":"burn"})";

  auto movedAway = decide(film, "hls", burn);
  ASSERT_EQ(movedAway.status, 200) << movedAway.body;
  fs::rename(sidecar, media.path() / "kept.srt");
  auto started = startSession(movedAway);
  EXPECT_EQ(started.status, 404) << started.body;
  EXPECT_NE(started.body.find("File missing on disk"), std::string::npos) << started.body;
  fs::create_symlink(secret, sidecar);

  // A link out of the library, made by its writer where the test can make it theirs: refused.
  fs::remove(sidecar);
  fs::create_symlink(secret, sidecar);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(sidecar.c_str(), Other, Other), 0);
  }
  auto linked = startSession(decide(film, "hls", burn));
  EXPECT_EQ(linked.status, 404) << linked.body;
  EXPECT_NE(linked.body.find("File missing on disk"), std::string::npos) << linked.body;
  EXPECT_TRUE(logHolds("orvo-server.log", "Transcoder: refused the subtitle file of a session")) << serverLog();

  fs::remove(sidecar);
  fs::rename(media.path() / "kept.srt", sidecar);
  auto back = startSession(decide(film, "hls", burn));
  ASSERT_EQ(back.status, 200) << back.body;
  const std::string session(json::parse(back.body).at("sessionId").as_string());
  EXPECT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + session, house).status, 204);
  // Logged in order: once this session's run is, a run of the sessions refused before would be.
  const std::string run = "Jobs: running ffmpeg for session ";
  ASSERT_TRUE(logHolds("orvo-transcoder.log", run + session)) << transcoderLog();
  EXPECT_EQ(count(transcoderLog(), run), 1u) << transcoderLog();
  EXPECT_EQ(linesWith(transcoderLog(), {run + session, "/subtitle.ass'"}).size(), 1u) << transcoderLog();
  EXPECT_EQ(linesWith(serverLog(), {" WARN - ", "Transcoder: refused the subtitle file of a session"}).size(), 1u)
      << serverLog();
}

// The data directory was left open to every account and the server starts under umask 0: it makes
// the directory owner-only (saying so once), and while a household user's transcode runs another
// local account reads no file under it; everything in it is its owner's alone.
class PrivateDataDir : public ToolInputs {
 protected:
  void beforeStart() override {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    oldMask = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask);
    ToolInputs::TearDown();
  }
  mode_t oldMask = 022;
};

// The paths of entries under root, folders first, as root sees them.
std::vector<fs::path> everything(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
  return out;
}

// The files of paths that the other account can open for reading, tried in a child process
// that becomes that account.
std::vector<std::string> readableByOther(const std::vector<fs::path>& paths) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {"(no pipe)"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(Other) != 0 || ::setuid(Other) != 0) ::_exit(127);
    for (const fs::path& p : paths) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      ::close(fd);
      std::string line = p.string() + "\n";
      (void)!::write(pipeFds[1], line.data(), line.size());
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string read = readAll(pipeFds[0]);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"(the child could not become uid 65534)"};
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = read.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(read.substr(at, end - at));
  return out;
}

TEST_F(PrivateDataDir, NoOtherAccountReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can read as another account";
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films";
  ASSERT_NE(madeFilm(films / "Film (2001)" / "Film (2001).mkv", 12), "");
  const std::string library = startWithFilms(films);
  EXPECT_EQ(linesWith(stderrText(), {"level=INFO", "data dir was open to other accounts — made it owner-only",
                                     "was=0755", "now=0700"})
                .size(),
            1u)
      << stderrText();

  auto started = startSession(decide(items(library).at("Film"), "hls", R"({"directPlay":false})"));
  ASSERT_EQ(started.status, 200) << started.body;
  const json::object s = json::parse(started.body).as_object();
  const std::string master(s.at("masterUrl").as_string());
  const std::string base = master.substr(0, master.find("master.m3u8")) + "v0/";
  const std::string token = master.substr(master.find("?token="));
  for (const char* file : {"init.mp4", "seg-0.m4s"}) {
    auto got = call(port, "GET", base + std::string(file) + token);
    ASSERT_EQ(got.status, 200) << file << ": " << got.body;
  }

  // While the session runs: its segments, the converted subtitles, the posters, the databases.
  const std::vector<fs::path> paths = everything(dir);
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const fs::path& p) { return p.filename() == "seg-0.m4s"; }));
  EXPECT_EQ(readableByOther(paths), std::vector<std::string>{});
  for (const fs::path& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;  // a segment renamed meanwhile
    EXPECT_EQ(st.st_mode & 077, 0u) << p << " has mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + std::string(s.at("sessionId").as_string()), house).status,
            204);
}

}  // namespace
}  // namespace orvo::cmd::testing
