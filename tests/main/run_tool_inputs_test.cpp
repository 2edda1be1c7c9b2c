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

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/parse.hpp>

#include "clips.h"
#include "run_net.h"
#include "run_program.h"
#include "standin_cloud.h"
#include "temp_dir.h"
#include "toolrun/input_limits.h"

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
  Answer startSession(const Answer& decision) { return startSessionAt(decision, 0); }

  // The household user's session start for a decision at startMs.
  Answer startSessionAt(const Answer& decision, int64_t startMs) {
    const json::object d = json::parse(decision.body).as_object();
    EXPECT_TRUE(d.contains("decisionId")) << decision.body;
    if (!d.contains("decisionId")) return {};
    return call(port, "POST", "/v1/playback/sessions", house,
                R"({"decisionId":")" + std::string(d.at("decisionId").as_string()) + R"(","startMs":)" +
                    std::to_string(startMs) + "}");
  }
  // A file of a started session's variant ("init.mp4", "seg-0.m4s"), with the session's token.
  Answer sessionFile(const Answer& started, const std::string& file) {
    const std::string master(json::parse(started.body).at("masterUrl").as_string());
    return call(port, "GET",
                master.substr(0, master.find("master.m3u8")) + "v0/" + file + master.substr(master.find("?token=")));
  }
  // The folder of a started session, in the data directory's transcode folder.
  fs::path sessionDir(const Answer& started) const {
    return dir / "cache" / "transcode" / std::string(json::parse(started.body).at("sessionId").as_string());
  }
  // The WebVTT link of the subtitle stream index that the household user's decision lists.
  std::string subtitleLink(const std::string& itemId, int64_t index) {
    auto decision = decide(itemId, "hls", R"({"directPlay":false})");
    EXPECT_EQ(decision.status, 200) << decision.body;
    const json::value answer = json::parse(decision.body);
    for (const json::value& s : answer.at("subtitles").as_array())
      if (s.at("index") == index) return std::string(s.at("url").as_string());
    ADD_FAILURE() << "no subtitle " << index << " in " << decision.body;
    return "";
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
  // Both routes of the household user answer the film's sidecar 1000 with 404 and title, each
  // with one WARN line of the server naming the sidecar and no ERROR line.
  void expectRefusedOnBothRoutes(const std::string& film, const fs::path& sidecar, const std::string& title);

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

// ffmpeg behind a wrapper that appends each run's arguments to a file: one run a line, the
// arguments parted by the unit separator (0x1f).
class LoggedFfmpeg : public ToolInputs {
 protected:
  void beforeStart() override {
    const fs::path wrapper = tools.path() / "ffmpeg-logged";
    std::ofstream(wrapper) << "#!/bin/sh\n( IFS=$(printf '\\037'); printf '%s\\n' \"$*\" ) >>'" << runsFile().string()
                           << "'\nexec ffmpeg \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    extraEnv.push_back("ORVO_FFMPEG=" + wrapper.string());
  }
  fs::path runsFile() const { return tools.path() / "ffmpeg.runs"; }
  // The arguments of every run so far that names text.
  std::vector<std::vector<std::string>> runsNaming(const std::string& text) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : linesWith(readFile(runsFile()), {text})) {
      std::vector<std::string> args;
      std::size_t at = 0;
      for (std::size_t end; (end = line.find('\x1f', at)) != std::string::npos; at = end + 1)
        args.push_back(line.substr(at, end - at));
      args.push_back(line.substr(at));
      out.push_back(std::move(args));
    }
    return out;
  }

  orvo::testing::TempDir tools;
};

// A household user's burn-in of the SubRip stream of a film, started at 12 s as a resume is and
// sought back to the start: the stream is read once into the session's own copy, which holds its
// text, and every ffmpeg run of the session reads the film only through its descriptor and as a
// media container alone, and burns in only that copy: no run names the film's path, a descriptor
// anywhere but as its input, or a subtitle file outside the session's folder.
TEST_F(LoggedFfmpeg, AnEmbeddedSubtitleIsBurntInFromTheSessionsOwnCopy) {
  orvo::testing::TempDir media;
  const fs::path films = media.path() / "Films";
  ASSERT_NE(madeFilm(films / "Film (2001)" / "Film (2001).mkv", 24), "");
  const std::string library = startWithFilms(films);
  const std::string film = items(library).at("Film");

  auto started = startSessionAt(
      decide(film, "hls", R"({"directPlay":false,"subtitleStreamIndex":2,"subtitleMode":"burn"})"), 12000);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body).at("startMs"), 12000) << started.body;
  EXPECT_EQ(sessionFile(started, "seg-2.m4s").status, 200);
  // Before the run's first segment: a new run starts there.
  EXPECT_EQ(sessionFile(started, "seg-0.m4s").status, 200);
  const fs::path session = sessionDir(started), copy = session / "subtitle.ass";
  EXPECT_NE(readFile(copy).find("Hello, world: it's me"), std::string::npos) << readFile(copy);
  EXPECT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + session.filename().string(), house).status, 204);

  const auto runs = runsNaming(session.string());
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [](const auto& args) { return std::ranges::find(args, "hls") != args.end(); }),
            2)
      << readFile(runsFile());
  const std::vector<std::string> mediaLimits = orvo::toolrun::InputLimits(orvo::toolrun::InputKind::Media);
  for (const auto& args : runs) {
    const std::string line = fmt::format("{}", fmt::join(args, " "));
    for (std::size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(args[i].find(films.string()), std::string::npos) << line;
      if (args[i].find("/proc/self/fd/") != std::string::npos) {
        ASSERT_GE(i, mediaLimits.size() + 1) << line;
        EXPECT_EQ(args[i - 1], "-i") << line;
        EXPECT_EQ(std::vector(args.begin() + i - 1 - mediaLimits.size(), args.begin() + i - 1), mediaLimits) << line;
      }
      if (auto filter = args[i].find("subtitles="); filter != std::string::npos) {
        EXPECT_EQ(args[i].substr(filter, args[i].find('\'', filter + 20) + 1 - filter),
                  "subtitles=filename='" + copy.string() + "'")
            << line;
      }
    }
  }
}

// A SubViewer sidecar, as people have them under ".sub", is read as WebVTT and burnt in.
TEST_F(ToolInputs, ASubViewerSidecarIsReadAsWebVTTAndBurntIn) {
  orvo::testing::TempDir media;
  const fs::path folder = media.path() / "Films" / "Film (2001)";
  ASSERT_NE(madeFilm(folder / "Film (2001).mkv", 12), "");
  putFile(folder / "Film (2001).en.sub",
          "[INFORMATION]\n[TITLE]Film\n[AUTHOR]\n[END INFORMATION]\n[SUBTITLE]\n[COLF]&HFFFFFF,[STYLE]bd,[SIZE]18,"
          "[FONT]Arial\n00:00:00.50,00:00:02.00\nBeside the film\n\n");
  const std::string library = startWithFilms(media.path() / "Films");
  const std::string film = items(library).at("Film");

  auto vtt = call(port, "GET", subtitleLink(film, 1000));
  EXPECT_EQ(vtt.status, 200) << vtt.body;
  EXPECT_TRUE(vtt.body.starts_with("WEBVTT")) << vtt.body;
  EXPECT_NE(vtt.body.find("Beside the film"), std::string::npos) << vtt.body;

  auto burnt =
      startSession(decide(film, "hls", R"({"directPlay":false,"subtitleStreamIndex":1000,"subtitleMode":"burn"})"));
  ASSERT_EQ(burnt.status, 200) << burnt.body;
  EXPECT_EQ(sessionFile(burnt, "seg-0.m4s").status, 200);
  const std::string copy = readFile(sessionDir(burnt) / "subtitle.ass");
  EXPECT_NE(copy.find("Beside the film"), std::string::npos) << copy;
  EXPECT_EQ(call(port, "DELETE", "/v1/playback/sessions/" + sessionDir(burnt).filename().string(), house).status, 204);
}

void ToolInputs::expectRefusedOnBothRoutes(const std::string& film, const fs::path& sidecar, const std::string& title) {
  auto vtt = call(port, "GET", subtitleLink(film, 1000));
  EXPECT_EQ(vtt.status, 404) << vtt.body;
  EXPECT_NE(vtt.body.find(R"("title":")" + title + '"'), std::string::npos) << vtt.body;
  auto burnt =
      startSession(decide(film, "hls", R"({"directPlay":false,"subtitleStreamIndex":1000,"subtitleMode":"burn"})"));
  EXPECT_EQ(burnt.status, 404) << burnt.body;
  EXPECT_NE(burnt.body.find(R"("title":")" + title + '"'), std::string::npos) << burnt.body;

  ASSERT_TRUE(logHolds("orvo-server.log", "Transcoder: refused the subtitle file of a session")) << serverLog();
  // The server's own refusals; a tool that ran on the file leaves a line of its job log besides.
  EXPECT_EQ(linesWith(serverLog(), {"[server] WARN - ", fs::canonical(sidecar).string()}).size(), 2u) << serverLog();
  EXPECT_TRUE(linesWith(serverLog(), {" ERROR - "}).empty()) << serverLog();
}

// A 100 MB SubRip sidecar is refused on both routes with the one answer, before any tool reads it,
// with one WARN line naming it for each refusal.
TEST_F(ToolInputs, ASubtitleLargerThanTheServerReadsIsRefusedOnBothRoutes) {
  orvo::testing::TempDir media;
  const fs::path folder = media.path() / "Films" / "Film (2001)";
  ASSERT_NE(madeFilm(folder / "Film (2001).mkv", 12), "");
  const fs::path sidecar = folder / "Film (2001).en.srt";
  {
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20); ++i)
      chunk += fmt::format("{}\n00:00:01,000 --> 00:00:02,000\nLine {} of a planted file\n\n", i + 1, i);
    std::ofstream out(sidecar, std::ios::binary);
    while (out.tellp() < 100 << 20) out << chunk;
  }
  const std::string library = startWithFilms(media.path() / "Films");
  const std::string film = items(library).at("Film");

  expectRefusedOnBothRoutes(film, sidecar, "Subtitle larger than the server reads (64 MiB)");
  EXPECT_TRUE(linesWith(transcoderLog(), {"Jobs: running ffmpeg", fs::canonical(sidecar).string()}).empty())
      << transcoderLog();
}

// A MicroDVD sidecar of one line holding a font tag, which no format ffmpeg reads takes, is no
// subtitle file the server reads: both routes answer so, as docs/api.md says, and nothing is
// logged as the server's own failure.
TEST_F(ToolInputs, ASidecarNoReaderTakesIsNotASubtitleFileOnBothRoutes) {
  orvo::testing::TempDir media;
  const fs::path folder = media.path() / "Films" / "Film (2001)";
  ASSERT_NE(madeFilm(folder / "Film (2001).mkv", 12), "");
  const fs::path sidecar = folder / "Film (2001).en.sub";
  putFile(sidecar, "{0}{25}{f:Arial}Beside the film\n");
  const std::string library = startWithFilms(media.path() / "Films");
  const std::string film = items(library).at("Film");

  expectRefusedOnBothRoutes(film, sidecar, "Not a subtitle file the server reads");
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
  for (const char* file : {"init.mp4", "seg-0.m4s"}) {
    auto got = sessionFile(started, file);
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
