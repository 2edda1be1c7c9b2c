#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "bare_scanner.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::scanner;
namespace fs = std::filesystem;

namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_ = (dir_ / "lib").string();
    File(".dotfile.mkv", 1);
    File(".hidden/a.mkv", 2);
    File("@eaDir/b.mkv", 3);
    File("@file.mkv", 4);
    File("Films/Alien (1979)/Alien.MKV", 5);
    File("Films/Alien (1979)/Alien.en.srt", 6);
    File("Films/Alien (1979)/alien.mp4.part", 7);
    File("Films/Alien (1979)/movie.nfo", 8);
    File("Films/Alien (1979)/notes.txt", 9);
    File("Films/Alien (1979)/poster.jpg", 10);
    File("Films/Zed.avi", 11);
    File("Root Film.mkv", 12);
    ASSERT_EQ(::mkfifo((loc_ + "/fifo.mkv").c_str(), 0600), 0);
    fs::create_directory_symlink(loc_ + "/Films", loc_ + "/link-to-folder");
    fs::create_symlink(loc_ + "/Films/Zed.avi", loc_ + "/link.mkv");

    base::TextHandlerOptions opts;
    opts.minLevel = base::level::Verbose;
    Deps d = bare_.deps();
    d.Log = base::Logger(base::NewTextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          logs_ += line;
        },
        opts));
    scanner_ = &bare_.build(std::move(d));
    scanner_->hooks.OnProgress = [this](const Progress& p) { progress_.push_back(p); };
  }

  void File(const std::string& rel, std::size_t size) {
    fs::path p = fs::path(loc_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }

  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  orvo::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string loc_;
  BareScanner bare_;
  Core* scanner_ = nullptr;
  std::vector<Progress> progress_;
  std::mutex mu_;
  std::string logs_;
};

std::vector<std::string> Paths(const WalkResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.found) out.push_back(f.path);
  return out;
}

}  // namespace

TEST_F(WalkTest, FullWalkOrderSkipsAndRecords) {
  Stats stats;
  auto r = scanner_->Walk(base::Context(), 7, {loc_}, "", stats);
  ASSERT_TRUE(r) << r.error().Message();

  const std::vector<FoundFile> want = {
      {loc_ + "/@file.mkv", "", "", 4, 0},
      {loc_ + "/Films/Alien (1979)/Alien.MKV", "Alien (1979)", "Films", 5, 0},
      {loc_ + "/Films/Zed.avi", "Films", "", 11, 0},
      {loc_ + "/Root Film.mkv", "", "", 12, 0},
      {loc_ + "/link.mkv", "", "", 11, 0},  // a link to a file is measured by its target
  };
  ASSERT_EQ(r->found.size(), want.size()) << ::testing::PrintToString(Paths(*r));
  for (std::size_t i = 0; i < want.size(); ++i) {
    FoundFile got = r->found[i];
    EXPECT_GT(got.mtimeNs, 0);
    got.mtimeNs = 0;
    // The file it is: a link's target.
    struct stat st {};
    ASSERT_EQ(::stat(got.path.c_str(), &st), 0);
    EXPECT_EQ(got.dev, uint64_t(st.st_dev)) << got.path;
    EXPECT_EQ(got.ino, uint64_t(st.st_ino)) << got.path;
    got.dev = got.ino = 0;
    EXPECT_EQ(got, want[i]) << i << ": " << got.path;
    EXPECT_TRUE(r->seen.contains(want[i].path));
  }
  EXPECT_EQ(r->seen.size(), want.size());
  EXPECT_EQ(r->sidecars, std::vector<std::string>{loc_ + "/Films/Alien (1979)/Alien.en.srt"});
  // @file, Alien.MKV, .srt, .part, .nfo, .txt, .jpg, Zed, Root Film, fifo, link-to-folder, link.
  EXPECT_EQ(r->filesChecked, 12);
  EXPECT_EQ(stats.FilesSeen, 5);
  EXPECT_EQ(stats.LocationsMissing, 0);

  ASSERT_EQ(r->listing.size(), 3u);
  EXPECT_TRUE(r->listing.at(loc_).empty());
  EXPECT_TRUE(r->listing.at(loc_ + "/Films").empty());
  EXPECT_EQ(r->listing.at(loc_ + "/Films/Alien (1979)"), (std::vector<std::string>{"movie.nfo", "poster.jpg"}));

  ASSERT_EQ(progress_.size(), 13u);
  EXPECT_EQ(progress_.front(), (Progress{7, "walking", 0, 0, ""}));
  EXPECT_EQ(progress_.back(), (Progress{7, "walking", 12, 0, ""}));

  std::string logs = Logs();
  EXPECT_NE(logs.find("Scanner: skipping hidden folder '" + loc_ + "/.hidden'"), std::string::npos);
  EXPECT_NE(logs.find("Scanner: skipping hidden folder '" + loc_ + "/@eaDir'"), std::string::npos);
  EXPECT_NE(logs.find("5 video files, 1 subtitle sidecars, 12 files checked, 1 locations (0 unreachable)"),
            std::string::npos);
}

TEST_F(WalkTest, TrailingSlashLocationGivesSameFolders) {
  Stats stats;
  auto plain = scanner_->Walk(base::Context(), 1, {loc_}, "", stats);
  auto slashed = scanner_->Walk(base::Context(), 1, {loc_ + "/"}, "", stats);
  ASSERT_TRUE(plain && slashed);
  EXPECT_EQ(plain->found, slashed->found);
}

TEST_F(WalkTest, PartialScans) {
  struct Case {
    std::string location, subtree;
    std::vector<FoundFile> want;
  };
  const Case cases[] = {
      {loc_,
       loc_ + "/Films",
       {{loc_ + "/Films/Alien (1979)/Alien.MKV", "Alien (1979)", "Films", 5, 0},
        {loc_ + "/Films/Zed.avi", "Films", "", 11, 0}}},
      {loc_ + "/",
       loc_ + "/Films/Alien (1979)",
       {{loc_ + "/Films/Alien (1979)/Alien.MKV", "Alien (1979)", "Films", 5, 0}}},
      // A hidden folder asked for by name is walked.
      {loc_, loc_ + "/.hidden", {{loc_ + "/.hidden/a.mkv", ".hidden", "", 2, 0}}},
      {loc_, loc_, {}},
      // A subtree outside every location walks nothing; a prefix that is no whole name is outside.
      {loc_, dir_.string() + "/elsewhere", {}},
      {loc_ + "/Fil", loc_ + "/Films", {}},
  };
  for (const auto& c : cases) {
    Stats stats;
    auto r = scanner_->Walk(base::Context(), 1, {c.location}, c.subtree, stats);
    ASSERT_TRUE(r) << c.subtree;
    if (c.subtree == loc_) {
      EXPECT_EQ(r->found.size(), 5u);
      continue;
    }
    std::vector<FoundFile> got = r->found;
    for (auto& f : got) f.mtimeNs = 0, f.dev = 0, f.ino = 0;
    EXPECT_EQ(got, c.want) << c.location << " | " << c.subtree;
    EXPECT_EQ(stats.LocationsMissing, 0) << c.subtree;
  }
}

TEST_F(WalkTest, UnreachableLocationIsCountedAndSkipped) {
  File("../second/Other.mkv", 1);
  std::string second = (dir_ / "second").string();
  Stats stats;
  auto r =
      scanner_->Walk(base::Context(), 1, {(dir_ / "not-mounted").string(), loc_ + "/Root Film.mkv", second}, "", stats);
  ASSERT_TRUE(r);
  EXPECT_EQ(stats.LocationsMissing, 2);
  EXPECT_EQ(Paths(*r), std::vector<std::string>{second + "/Other.mkv"});
  std::string logs = Logs();
  EXPECT_NE(logs.find("is unreachable — skipping it: stat "), std::string::npos);
  EXPECT_NE(logs.find("is unreachable — skipping it: not a folder"), std::string::npos);
}

TEST_F(WalkTest, CancelledContextEndsTheWalk) {
  base::Context ctx = base::Context().WithCancel();
  ctx.Cancel();
  Stats stats;
  auto r = scanner_->Walk(ctx, 1, {loc_}, "", stats);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
}

// Folders nested past the limit are left out with one WARN naming the first folder not entered;
// a partial scan counts its levels from the location too.
TEST_F(WalkTest, FoldersNestedPastTheLimitAreNotWalked) {
  // "Deep" is the first level below the location.
  std::string walked = loc_ + "/Deep";
  for (int level = 2; level <= maxWalkDepth; ++level) walked += "/d";
  std::string notWalked = walked + "/d";
  std::string rel = walked.substr(loc_.size() + 1);
  File(rel + "/Last.mkv", 1);
  File(rel + "/d/Hidden.mkv", 2);
  File(rel + "/d/d/Lower.mkv", 3);

  for (std::string subtree : {std::string(), loc_ + "/Deep/d/d/d"}) {
    logs_.clear();
    Stats stats;
    auto r = scanner_->Walk(base::Context(), 1, {loc_}, subtree, stats);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> paths = Paths(*r);
    EXPECT_NE(std::find(paths.begin(), paths.end(), walked + "/Last.mkv"), paths.end()) << subtree;
    for (const std::string& p : paths) EXPECT_EQ(p.find("Hidden.mkv"), std::string::npos) << p;
    for (const std::string& p : paths) EXPECT_EQ(p.find("Lower.mkv"), std::string::npos) << p;
    EXPECT_TRUE(r->listing.contains(walked));
    EXPECT_FALSE(r->listing.contains(notWalked));
    std::string logs = Logs();
    std::string warn = "level=WARN msg=\"Scanner: not walking into '" + notWalked + "'";
    ASSERT_NE(logs.find(warn), std::string::npos) << logs.substr(0, 2000);
    EXPECT_EQ(logs.find(warn, logs.find(warn) + 1), std::string::npos) << "one WARN";
    EXPECT_EQ(logs.find("level=WARN", logs.find(warn) + 1), std::string::npos) << "no other WARN";
  }
}

// A link is recorded only when it belongs to root or to the owner of what it leads to: a library
// writer's link to a file only root may read is neither a film nor a sidecar, with one WARN
// naming the link and both owners; the writer's links to their own files are walked as ever.
TEST_F(WalkTest, ALinkIsRecordedOnlyForTheOwnerOfWhatItLeadsTo) {
  constexpr uid_t writer = 65534;
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  std::ofstream(disk / "root.mkv") << "root film";
  std::ofstream(disk / "mine.mkv") << "writer film";
  ASSERT_EQ(::chown((disk / "mine.mkv").c_str(), writer, writer), 0);
  auto link = [&](const fs::path& target, const std::string& name) {
    fs::create_symlink(target, loc_ + "/" + name);
    ASSERT_EQ(::lchown((loc_ + "/" + name).c_str(), writer, writer), 0);
  };
  link(disk / "root.mkv", "Stolen (2001).mkv");
  link(disk / "root.mkv", "Stolen (2001).en.srt");
  link(disk / "mine.mkv", "Mine (2002).mkv");
  link(disk, "Disk");

  Stats stats;
  auto r = scanner_->Walk(base::Context(), 1, {loc_}, "", stats);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->seen.contains(loc_ + "/Mine (2002).mkv"));
  EXPECT_FALSE(r->seen.contains(loc_ + "/Stolen (2001).mkv"));
  EXPECT_EQ(r->sidecars, std::vector<std::string>{loc_ + "/Films/Alien (1979)/Alien.en.srt"});
  const std::string logs = Logs();
  const std::string stolen = loc_ + "/Stolen (2001).mkv";
  const std::string warned = "Scanner: not cataloguing '" + stolen + "' — the link " + stolen +
                             " belongs to uid 65534 but what it leads to belongs to uid 0";
  const std::size_t first = logs.find(warned);
  EXPECT_NE(first, std::string::npos) << logs;
  EXPECT_EQ(logs.find(warned, first + 1), std::string::npos) << "one WARN";
  EXPECT_NE(logs.find("Scanner: not cataloguing '" + loc_ + "/Stolen (2001).en.srt' — the link "), std::string::npos);

  // Nor is a subtree reached through such a link walked.
  Stats partial;
  auto below = scanner_->Walk(base::Context(), 1, {loc_}, loc_ + "/Disk", partial);
  ASSERT_TRUE(below);
  EXPECT_TRUE(below->found.empty());
  EXPECT_NE(Logs().find("Scanner: not walking '" + loc_ + "/Disk' — the link " + loc_ + "/Disk belongs to uid 65534"),
            std::string::npos);
}

// The walk enters a folder through the descriptor of the folder it listed it in, never by path:
// a folder swapped for a link to another folder after the listing is not walked, and nothing of
// the folder the link leads to is recorded.
TEST_F(WalkTest, AFolderSwappedForALinkAfterTheListingIsNotEntered) {
  const fs::path swap = dir_ / "swap", other = dir_ / "other";
  File("../swap/A.mkv", 1);
  File("../swap/B/Inside.mkv", 2);
  File("../other/Secret.mkv", 3);
  // The root is listed by the time its first file is visited: B is swapped right then.
  scanner_->hooks.OnProgress = [&](const Progress& p) {
    if (p.Done != 1) return;
    fs::rename(swap / "B", dir_ / "B-away");
    fs::create_directory_symlink(other, swap / "B");
  };
  Stats stats;
  auto r = scanner_->Walk(base::Context(), 1, {swap.string()}, "", stats);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Paths(*r), std::vector<std::string>{(swap / "A.mkv").string()});
  EXPECT_NE(Logs().find("Scanner: walk error under '" + (swap / "B").string() + "'"), std::string::npos) << Logs();
}

// Only a regular file is a sidecar: a pipe, or a link that leads nowhere, under a subtitle's
// name would be listed with the film and then fail to open.
TEST_F(WalkTest, OnlyRegularFilesAreSidecars) {
  File("Root Film.de.srt", 1);
  ASSERT_EQ(::mkfifo((loc_ + "/Root Film.en.srt").c_str(), 0600), 0);
  fs::create_symlink(loc_ + "/Gone.srt", loc_ + "/Root Film.fr.srt");
  fs::create_symlink(loc_ + "/Root Film.de.srt", loc_ + "/Root Film.it.srt");
  Stats stats;
  auto r = scanner_->Walk(base::Context(), 1, {loc_}, "", stats);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->sidecars, (std::vector<std::string>{loc_ + "/Films/Alien (1979)/Alien.en.srt",
                                                   loc_ + "/Root Film.de.srt", loc_ + "/Root Film.it.srt"}));
}

// A link to a folder below a location is not walked, and says so: one INFO line for each, also
// for a link whose maker the link rule would not follow.
TEST_F(WalkTest, AFolderLinkIsSkippedWithOneInfoLineNamingIt) {
  const fs::path disk = dir_ / "disk";
  File("../disk/Far (2014).mkv", 1);
  fs::create_directory_symlink(disk, loc_ + "/Planted");
  ASSERT_EQ(::lchown((loc_ + "/Planted").c_str(), 65534, 65534), 0);
  Stats stats;
  auto r = scanner_->Walk(base::Context(), 1, {loc_}, "", stats);
  ASSERT_TRUE(r) << r.error().Message();
  for (const std::string& p : Paths(*r)) EXPECT_EQ(p.find("Far (2014)"), std::string::npos) << p;
  const std::string logs = Logs();
  for (const std::string& link : {loc_ + "/link-to-folder", loc_ + "/Planted"}) {
    const std::string line = "level=INFO msg=\"Scanner: skipping folder link '" + link +
                             "' — links to folders below a library location are not followed\"";
    const std::size_t first = logs.find(line);
    EXPECT_NE(first, std::string::npos) << logs;
    EXPECT_EQ(logs.find(line, first + 1), std::string::npos) << "one line for " << link;
  }
  EXPECT_EQ(logs.find("not cataloguing"), std::string::npos) << logs;
}

// A scan of the subtree a folder link is (the watcher's, of a link just made) walks nothing, as
// the walk of the whole location skips it: what it catalogued the next whole scan would remove,
// with whatever was set on it. A link the rule follows (the owner's own) included.
TEST_F(WalkTest, AScanOfAFolderLinkAloneWalksNothing) {
  File("../disk/Far (2014).mkv", 1);
  fs::create_directory_symlink(dir_ / "disk", loc_ + "/Linked");
  Stats stats;
  auto r = scanner_->Walk(base::Context(), 1, {loc_}, loc_ + "/Linked", stats);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->found.empty()) << Paths(*r).front();
  EXPECT_NE(Logs().find("level=INFO msg=\"Scanner: skipping folder link '" + loc_ +
                        "/Linked' — links to folders below a library location are not followed\""),
            std::string::npos)
      << Logs();
  // A subtree in place is walked as ever.
  auto films = scanner_->Walk(base::Context(), 1, {loc_}, loc_ + "/Films", stats);
  ASSERT_TRUE(films) << films.error().Message();
  EXPECT_FALSE(films->found.empty());
}
