/*
 * Exercises the import of artwork and NFO files found beside the videos, from ranking names in a
 * folder listing to storing results in the catalogue. The plain tests call the search functions on
 * hand-built listings and part trees, without touching the disk. The fixture tests make a library,
 * write media files, commit them with commitAll and then run the asset stage, often several times
 * with files changed in between. What carries over between runs is the item_local_assets rows and
 * the stored artwork files; the update count of each run shows whether the stage saw a change.
 */
#include "scanner/local_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "db/open.h"
#include "pref_map.h"
#include "store/probed_file.h"
#include "temp_dir.h"
#include "test_images.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

using namespace orvo;
using namespace orvo::scanner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Creates the parent folders and replaces an existing file's content, so it serves both for new
// files and for edits.
void put(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// An image of the given size; its format follows the extension. Four channels give PNG an alpha.
void image(const std::string& path, int w, int h, int channels = 3) { orvo::testing::WriteImage(path, w, h, channels); }

// Looks at the leading bytes, not the extension, since a source PNG or WebP must have been
// converted.
bool isJPEG(const std::string& path) { return slurp(path).starts_with("\xFF\xD8\xFF"); }

// Reads the dimensions from JPEG data, so it suits stored artwork and not PNG or WebP sources.
// Tests give competing images different sizes and use this to tell which one was chosen.
std::pair<int, int> size(const std::string& path) {
  auto info = orvo::testing::ReadJPEGInfo(slurp(path));
  return {info.width, info.height};
}

// An unchanged inode shows that a stored file was not replaced by a newly created one. If stat
// fails the result is 0.
ino_t inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Moves a file's modification time so that the scan sees it as changed.
void bumpMtime(const std::string& path) {
  // Needed after a rewrite: an edit may keep the file's length, as "One" to "Two" does, and fall
  // so close to the last write that the time alone would not show it.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
}

// A log handler that keeps the text of every line.
class Lines : public base::LogHandler, public std::enable_shared_from_this<Lines> {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    text_ += r.message + "\n";
  }
  // Derived loggers get this same handler, so their lines land in the same text; attributes and
  // groups are dropped. The cast is needed because the method is const, and shared_from_this
  // requires the object to be held by a shared_ptr, as lines_ is.
  std::shared_ptr<base::LogHandler> WithAttrs(const std::vector<base::Attr>&) const override {
    return std::const_pointer_cast<Lines>(shared_from_this());
  }
  std::shared_ptr<base::LogHandler> WithGroup(std::string_view) const override {
    return std::const_pointer_cast<Lines>(shared_from_this());
  }
  // Returns the text and clears it, so each check sees what was logged since the previous take.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Gives each test its own databases, store, scanner and media folder under one temporary
// directory. Test bodies call makeLibrary first, because the other helpers work on lib_.
class LocalAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbs = db::Open(dir_ / "orvo.db", dir_ / "stats.db");
    ASSERT_TRUE(dbs) << dbs.error().Message();
    dbs_ = *dbs;
    st_ = std::make_unique<store::Store>(dbs_.catalogue, dbs_.stats);
    // Comes after the store is built, because the dependencies refer to it. Stored artwork goes to
    // "assets", apart from "media", so the walk does not meet its own output.
    scanner_.emplace(Deps{.Store = *st_,
                          .Tools = tools_,
                          .Prefs = prefs_,
                          .ServerID = "server",
                          .AssetsDir = (dir_ / "assets").string(),
                          .CacheDir = (dir_ / "cache").string(),
                          .Log = base::Logger(lines_)});
    // Borrowed from scanner_, so it is valid while that object stays in place.
    s_ = &scanner_->Core();
    media_ = (dir_ / "media").string();
    fs::create_directories(media_);
  }

  // The library has media_ as its one location, which makes media_ the root that locationRoots
  // should yield. A failed ASSERT in a helper like this ends the helper, not the calling test.
  void makeLibrary(const std::string& type) {
    auto lib = st_->CreateLibrary(ctx_, store::CreateLibraryParams{type, "Lib", "", {media_}, {}, {}});
    ASSERT_TRUE(lib) << lib.error().Message();
    lib_ = *lib;
  }
  // The path is part of the content, so no two videos have the same bytes.
  void video(const std::string& rel) { put(media_ + "/" + rel, "video bytes of " + rel); }

  // Walks the library and commits every file found, as the scan's identification does.
  void commitAll() {
    Stats stats;
    // The empty string stands where a path could go; here the walk covers the library's whole
    // location.
    auto w = s_->Walk(ctx_, lib_.ID, lib_.Locations, "", stats);
    ASSERT_TRUE(w);
    auto tx = st_->BeginWrite(ctx_);
    ASSERT_TRUE(tx);
    for (const auto& f : w->found) {
      auto p = s_->IdentifyOne(lib_, f);
      ASSERT_TRUE(p && *p) << f.path;
      if ((*p)->show) {
        // The show and season rows must exist first, since the episode row is stored with the
        // season's ID as its parent.
        auto ids = st_->EnsureShowPath(ctx_, *tx, lib_.ID, *(*p)->show);
        ASSERT_TRUE(ids);
        (*p)->file.ParentID = ids->SeasonID;
      }
      ASSERT_TRUE(st_->UpsertProbedFile(ctx_, *tx, lib_.ID, "server", (*p)->file));
    }
    // Nothing is kept without this commit, and later lookups read outside the transaction.
    ASSERT_TRUE(tx->Commit());
  }

  // One asset stage over a fresh walk of the whole library.
  base::Result<PosterSet> run(Stats& stats) {
    // Walking again on each call is what lets a test add, edit or delete files between runs: the
    // folder listing handed to the stage comes from this walk.
    auto w = s_->Walk(ctx_, lib_.ID, lib_.Locations, "", stats);
    if (!w) return base::Fail(w.error());
    auto all = st_->PartsWithHierarchy(ctx_, lib_.ID);
    if (!all) return base::Fail(all.error());
    // Holds just the parts whose files this walk saw, while all keeps every part of the library;
    // the stage is given both.
    store::PartTrees pass;
    for (const auto& [path, t] : *all)
      if (w->seen.contains(path)) pass.emplace(path, t);
    return applyLocalAssets(*s_, *st_, ctx_, lib_, pass, *all, w->listing, locationRoots(lib_), stats);
  }
  // Stats starts empty here, so the result counts the changes of this run alone.
  int64_t runChanges() {
    Stats stats;
    auto r = run(stats);
    EXPECT_TRUE(r) << r.error().Message();
    return stats.ItemsUpdate;
  }

  // Throws if the video was not committed before, because at does not accept an unknown path.
  int64_t itemOf(const std::string& rel) {
    auto all = st_->PartsWithHierarchy(ctx_, lib_.ID);
    return all->at(media_ + "/" + rel).ItemID;
  }
  store::PartTree treeOf(const std::string& rel) {
    auto all = st_->PartsWithHierarchy(ctx_, lib_.ID);
    return all->at(media_ + "/" + rel);
  }
  std::string art(int64_t item, const std::string& kind) { return assetPath(*s_, item, kind); }
  std::string text(const std::string& sql, int64_t id) {
    std::string out = "<none>";
    auto q = dbs_.catalogue->Query(ctx_, sql, id);
    EXPECT_TRUE(q);
    EXPECT_TRUE(q->One([&](const db::Row& r) { out = r.Text(0); }));
    return out;
  }
  int64_t count(const std::string& sql, int64_t id) { return std::stoll(text(sql, id)); }
  // Writes a provider match by hand, without contacting a provider, so that a later run can show
  // whether it keeps or resets the match.
  void matched(int64_t item) {
    ASSERT_TRUE(
        dbs_.catalogue->Exec(ctx_,
                             "INSERT INTO item_metadata_state (item_id, provider_base, provider_guid, "
                             "matched_at, refreshed_at) VALUES (?, 'http://m/tmdb', 'orvo://movie/tmdb-1', 1, 1)",
                             item));
  }
  int64_t matchRows(int64_t item) { return count("SELECT COUNT(*) FROM item_metadata_state WHERE item_id = ?", item); }
  int64_t assetRows(int64_t item) { return count("SELECT COUNT(*) FROM item_local_assets WHERE item_id = ?", item); }

  // Declaration order matters: members are destroyed in reverse, so scanner_ goes before the
  // store, runner and preferences it was given, tools_ before its spawner, and the temporary
  // directory last.
  orvo::testing::TempDir dir_;
  base::Context ctx_;
  db::Databases dbs_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  toolrun::Spawner spawner_;
  toolrun::Runner tools_{spawner_, std::nullopt};
  orvo::testing::PrefMap prefs_;
  std::optional<Scanner> scanner_;
  Core* s_ = nullptr;
  std::string media_;
  store::Library lib_;
};

// Each case gives the names in one folder, the wanted stems in order of preference, and the name
// that must win; an empty want means no match.
TEST(FindImage, Ranking) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> stems;
    std::string want;
  };
  // Stems are lower case, while the names on disk may have any case.
  const std::vector<std::string> filmOwn{"film (1999)", "film (1999)-poster", "poster", "folder", "cover"};
  // An earlier stem beats a later one whatever the listing order. An exact "folder.jpg" beats the
  // numbered "poster2.jpg", although poster ranks higher. JPEG goes before PNG for the same stem,
  // and "Poster.jpg" before "poster.jpg". One or two digits after a stem still count, as in
  // "poster-2.jpg", but three digits or letters do not, so "poster123.jpg" and "posterxy.jpg" give
  // nothing.
  const Case cases[] = {
      {{"poster.jpg", "Film (1999)-poster.png"}, filmOwn, "Film (1999)-poster.png"},
      {{"poster2.jpg", "folder.jpg"}, filmOwn, "folder.jpg"},
      {{"poster.png", "poster.jpg"}, filmOwn, "poster.jpg"},
      {{"poster.jpg", "Poster.jpg"}, filmOwn, "Poster.jpg"},
      {{"poster12.jpg", "poster-2.jpg"}, filmOwn, "poster-2.jpg"},
      {{"posters.webp", "poster.tbn"}, filmOwn, "poster.tbn"},
      {{"poster.nfo", "poster.gif", "movie.nfo"}, filmOwn, ""},
      {{"poster123.jpg", "posterxy.jpg"}, filmOwn, ""},
      {{"FILM (1999)-POSTER.JPEG"}, filmOwn, "FILM (1999)-POSTER.JPEG"},
  };
  for (const auto& c : cases) {
    DirListing listing{{"/m/F", c.names}};
    std::string got = findImage(listing, "/m/F", c.stems);
    // The path must carry the name as spelled on disk, not the lower-case stem, or it would not
    // open on a case-sensitive file system.
    EXPECT_EQ(got, c.want.empty() ? "" : "/m/F/" + c.want) << ::testing::PrintToString(c.names);
  }
  EXPECT_EQ(findImage({}, "/m/F", filmOwn), "");
}

TEST(FindFile, FirstWantedNameIgnoringCase) {
  DirListing listing{{"/m/F", {"Film.nfo", "MOVIE.NFO"}}};
  // The order of the wanted names decides, not that of the listing: Film.nfo is listed first, yet
  // movie.nfo is asked for first.
  EXPECT_EQ(findFile(listing, "/m/F", {"movie.nfo", "Film.nfo"}), "/m/F/MOVIE.NFO");
  EXPECT_EQ(findFile(listing, "/m/F", {"film.nfo"}), "/m/F/Film.nfo");
  EXPECT_EQ(findFile(listing, "/m/F", {"tvshow.nfo"}), "");
  // A folder that is absent from the listing gives an empty path, not an error.
  EXPECT_EQ(findFile(listing, "/m/G", {"film.nfo"}), "");
}

TEST(SeasonPosterStems, Tables) {
  // Season 0 also answers to the "specials" names. Inside a season folder the plain "poster" and
  // "folder" belong to the season, so they come last as general names.
  EXPECT_THAT(seasonPosterStemsInSeasonDir(0), ElementsAre("season00", "season0", "season-specials",
                                                           "season-specials-poster", "specials", "poster", "folder"));
  EXPECT_THAT(seasonPosterStemsInSeasonDir(2), ElementsAre("season02", "season2", "poster", "folder"));
  // In the show folder a plain "poster" is the show's, so each season name carries its number. For
  // 12 the padded and unpadded forms are equal, and the list holds the name twice.
  EXPECT_THAT(seasonPosterStemsInShowDir(12), ElementsAre("season12-poster", "season12-poster"));
  EXPECT_THAT(seasonPosterStemsInShowDir(0),
              ElementsAre("season-specials-poster", "season00-poster", "season0-poster"));
}

TEST(LocalTargets, FolderRoles) {
  // The first field is ten times the item ID, so a mix-up of the two numbers would fail the
  // lookups below.
  auto film = [](int64_t id) { return store::PartTree{id * 10, id, "movie", std::nullopt, 0, std::nullopt, 0}; };
  auto episode = [](int64_t id, int64_t ep, int64_t season, int64_t seasonNo, int64_t show) {
    return store::PartTree{id * 10, id, "episode", ep, season, seasonNo, show};
  };
  const std::set<std::string> roots{"/m"};
  // Each path plays one role: a film alone in its folder, two films sharing one, a season folder
  // whose number fits its episode, one whose number does not, and an episode directly in the root
  // "/m".
  store::PartTrees all{{"/m/Own/Own.mkv", film(1)},
                       {"/m/Shared/A.mkv", film(2)},
                       {"/m/Shared/B.mkv", film(3)},
                       {"/m/Show/Season 01/S01E01.mkv", episode(4, 1, 40, 1, 400)},
                       {"/m/Odd/Season 01/S02E01.mkv", episode(5, 1, 50, 2, 500)},
                       {"/m/S09E09.mkv", episode(6, 9, 60, 9, 600)}};

  auto targets = localTargets(all, all, roots);
  // Returns null when the item has no target of that kind. The pointer leads into targets, which
  // must therefore stay unchanged while it is used.
  auto find = [&](int64_t item, const std::string& kind) -> const LocalTarget* {
    for (const auto& t : targets)
      if (t.itemID == item && t.kind == kind) return &t;
    return nullptr;
  };
  // A film alone in its folder also takes the folder's generic names; one in a shared folder not.
  ASSERT_TRUE(find(1, "poster"));
  EXPECT_THAT(find(1, "poster")->searches[0].stems,
              ElementsAre("own", "own-poster", "poster", "folder", "cover", "default", "movie"));
  EXPECT_THAT(find(1, "nfo")->searches[0].names, ElementsAre("movie.nfo", "Own.nfo"));
  // The generic "poster" or "folder" could mean either A or B, so just the names that start with
  // the film's own remain.
  EXPECT_THAT(find(2, "poster")->searches[0].stems, ElementsAre("a", "a-poster"));
  EXPECT_THAT(find(2, "backdrop")->searches[0].stems, ElementsAre("a-fanart", "a-backdrop", "a-background", "a-art"));

  // Season folder first, then the show folder; the show's own targets in the show folder.
  const LocalTarget* season = find(40, "poster");
  ASSERT_TRUE(season);
  ASSERT_EQ(season->searches.size(), 2u);
  EXPECT_EQ(season->searches[0].dir, "/m/Show/Season 01");
  EXPECT_EQ(season->searches[1].dir, "/m/Show");
  // For a season the top item is the show, 400, not the season itself.
  EXPECT_EQ(season->topID, 400);
  EXPECT_EQ(season->label, "Season 1");
  ASSERT_TRUE(find(40, "nfo"));
  ASSERT_TRUE(find(400, "nfo"));
  EXPECT_EQ(find(400, "nfo")->searches[0].dir, "/m/Show");
  EXPECT_EQ(find(400, "poster")->label, "Show");
  EXPECT_EQ(find(4, "nfo")->episode, 1);
  EXPECT_TRUE(find(4, "nfo")->isEp);

  // "Season 01" holding season 2 is no season folder: it is read as the show folder.
  const LocalTarget* odd = find(50, "poster");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->searches.size(), 1u);
  EXPECT_EQ(odd->searches[0].dir, "/m/Odd/Season 01");
  EXPECT_THAT(odd->searches[0].stems, ElementsAre("season02-poster", "season2-poster"));
  // Without a folder of its own the season has no place for a season NFO, so there is no such
  // target.
  EXPECT_FALSE(find(50, "nfo"));
  // Season and show search the same folder here; the numbered stems above keep the season from
  // taking the show's plain poster.
  EXPECT_EQ(find(500, "poster")->searches[0].dir, "/m/Odd/Season 01");

  // Episodes in a location root: only their own thumb and NFO.
  EXPECT_TRUE(find(6, "thumb"));
  EXPECT_TRUE(find(6, "nfo"));
  EXPECT_FALSE(find(60, "poster"));
  EXPECT_FALSE(find(600, "poster"));

  // A second part of the same item adds its searches to the first target.
  store::PartTrees twoParts{{"/m/Own/Own.mkv", film(1)}, {"/m/Own/Own - part2.mkv", film(1)}};
  auto merged = localTargets(twoParts, twoParts, roots);
  // Two files of one film still make three targets, not six; the first then has two searches, one
  // per file.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].searches.size(), 2u);
}

TEST_F(LocalAssetsTest, FilmFolderArtworkAndNFO) {
  makeLibrary("movie");
  video("Film (1999)/Film (1999).mkv");
  image(media_ + "/Film (1999)/poster.jpg", 30, 45);
  // Its size, 40 by 60, differs from the 30 by 45 of poster.jpg, so the stored size tells which
  // won. The fourth channel makes the JPEG conversion deal with transparency.
  image(media_ + "/Film (1999)/Film (1999)-poster.png", 40, 60, 4);
  image(media_ + "/Film (1999)/fanart.jpg", 64, 36);
  put(media_ + "/Film (1999)/movie.nfo",
      "<movie><title>The Film</title><year>1999</year><genre>Drama</genre>"
      "<uniqueid type=\"tmdb\">603</uniqueid></movie>");
  video("Shared/A (2001).mkv");
  video("Shared/B (2002).mkv");
  image(media_ + "/Shared/poster.jpg", 10, 10);                // generic names do not count in a shared folder
  put(media_ + "/Shared/A (2001).jpg", "GIF89a not allowed");  // no JPEG, PNG or WebP: skipped
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((media_ + "/Shared/A (2001)-fanart.jpg").c_str(), 0644), 0);  // must not block the scan
  image(media_ + "/Shared/B (2002)-fanart.webp", 50, 20);
  commitAll();
  int64_t film = itemOf("Film (1999)/Film (1999).mkv"), a = itemOf("Shared/A (2001).mkv"),
          b = itemOf("Shared/B (2002).mkv");

  Stats stats;
  auto posters = run(stats);
  ASSERT_TRUE(posters) << posters.error().Message();
  // Holds just the film whose poster was stored: A's file was refused, and B got a backdrop but no
  // poster.
  EXPECT_EQ(*posters, (PosterSet{film}));
  EXPECT_EQ(stats.ItemsUpdate, 4);  // film poster, backdrop and NFO; B's backdrop

  // The PNG wins over poster.jpg and is stored as a JPEG; a JPEG is copied byte for byte.
  ASSERT_TRUE(isJPEG(art(film, "poster")));
  EXPECT_EQ(size(art(film, "poster")), std::make_pair(40, 60));
  EXPECT_EQ(slurp(art(film, "backdrop")), slurp(media_ + "/Film (1999)/fanart.jpg"));
  ASSERT_TRUE(isJPEG(art(b, "backdrop")));
  EXPECT_EQ(size(art(b, "backdrop")), std::make_pair(50, 20));
  EXPECT_FALSE(fs::exists(art(a, "poster")));
  EXPECT_EQ(assetRows(a), 0);
  std::string log = lines_->take();
  EXPECT_THAT(log, HasSubstr("Scanner: local artwork '" + media_ +
                             "/Shared/A (2001).jpg' unusable — ignored: "
                             "decode A (2001).jpg: not a JPEG, PNG or WebP image"));
  // The reason after "unusable" is left unchecked; it is enough that the FIFO was reported and the
  // stage went on.
  EXPECT_THAT(log, HasSubstr("Scanner: local artwork '" + media_ + "/Shared/A (2001)-fanart.jpg' unusable"));

  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", film), "The Film");
  EXPECT_EQ(text("SELECT external_id FROM item_external_ids WHERE item_id = ? AND provider = 'tmdb'", film), "603");
  // The row records which source file was chosen, not where the copy lies.
  EXPECT_EQ(text("SELECT source_path FROM item_local_assets WHERE item_id = ? AND kind = 'poster'", film),
            media_ + "/Film (1999)/Film (1999)-poster.png");
}

TEST_F(LocalAssetsTest, ProvenanceRowsKeepUnchangedFilesAndFollowChanges) {
  makeLibrary("movie");
  video("Film/Film.mkv");
  image(media_ + "/Film/poster.png", 40, 60);
  image(media_ + "/Film/fanart.jpg", 64, 36);
  put(media_ + "/Film/Film.nfo", "<movie><title>One</title><uniqueid type=\"tmdb\">1</uniqueid></movie>");
  commitAll();
  int64_t film = itemOf("Film/Film.mkv");
  // Three changes: poster, backdrop and NFO.
  EXPECT_EQ(runChanges(), 3);
  // Drops the first run's lines, so that the summary checked below can come from the second run
  // alone.
  lines_->take();

  // Nothing changed: nothing is copied, applied or written again.
  ino_t before = inode(art(film, "poster"));
  // The match is added after the first import, so the checks that follow show what later runs do
  // to it.
  matched(film);
  EXPECT_EQ(runChanges(), 0);
  EXPECT_EQ(inode(art(film, "poster")), before);
  EXPECT_EQ(matchRows(film), 1);
  EXPECT_THAT(lines_->take(), HasSubstr("3 of 3 items checked, 0 changes"));

  // A replaced poster is picked up.
  image(media_ + "/Film/poster.png", 80, 120);
  bumpMtime(media_ + "/Film/poster.png");
  EXPECT_EQ(runChanges(), 1);
  EXPECT_EQ(size(art(film, "poster")), std::make_pair(80, 120));
  EXPECT_EQ(matchRows(film), 1) << "a changed image keeps the match";

  // A stored artwork file that went missing is copied again.
  fs::remove(art(film, "poster"));
  // The source and its row are unchanged here, so the stage must also look at whether the stored
  // copy exists.
  EXPECT_EQ(runChanges(), 1);
  EXPECT_TRUE(fs::exists(art(film, "poster")));

  // An NFO edit that keeps its ids is applied without a reset; a changed id resets the match.
  put(media_ + "/Film/Film.nfo", "<movie><title>Two</title><uniqueid type=\"tmdb\">1</uniqueid></movie>");
  bumpMtime(media_ + "/Film/Film.nfo");
  // The new title has the same length as the old one, so the file's size gives no hint of the
  // edit.
  EXPECT_EQ(runChanges(), 1);
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", film), "Two");
  EXPECT_EQ(matchRows(film), 1);
  put(media_ + "/Film/Film.nfo", "<movie><title>Two</title><uniqueid type=\"tmdb\">2</uniqueid></movie>");
  bumpMtime(media_ + "/Film/Film.nfo");
  EXPECT_EQ(runChanges(), 1);
  EXPECT_EQ(matchRows(film), 0);

  // An NFO that no longer parses changes nothing.
  matched(film);
  put(media_ + "/Film/Film.nfo", "<tvshow><title>Wrong root</title></tvshow>");
  bumpMtime(media_ + "/Film/Film.nfo");
  EXPECT_EQ(runChanges(), 0);
  EXPECT_THAT(lines_->take(), HasSubstr("Scanner: unreadable NFO '" + media_ +
                                        "/Film/Film.nfo' — ignored: root "
                                        "<tvshow>, want <movie>"));
  EXPECT_EQ(matchRows(film), 1);

  // A deleted backdrop takes its artwork file and row, and resets the match.
  fs::remove(media_ + "/Film/fanart.jpg");
  // One change for the backdrop; the NFO, still unreadable, adds none.
  EXPECT_EQ(runChanges(), 1);
  EXPECT_FALSE(fs::exists(art(film, "backdrop")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_local_assets WHERE item_id = ? AND kind = 'backdrop'", film), 0);
  EXPECT_EQ(matchRows(film), 0);

  // Turning local artwork off removes the image rows and files; the NFO row stays.
  store::LibrarySettings off = lib_.Settings;
  // Changed in the test's own copy of the library, which run hands to the stage; the stored
  // library row is not updated.
  off.UseLocalAssets = false;
  lib_.Settings = off;
  // Just the poster is left to remove, since the backdrop went in the step before.
  EXPECT_EQ(runChanges(), 1);
  EXPECT_FALSE(fs::exists(art(film, "poster")));
  // The remaining row is from the NFO's last good import, although the file on disk no longer
  // parses.
  EXPECT_EQ(assetRows(film), 1);
  EXPECT_EQ(text("SELECT kind FROM item_local_assets WHERE item_id = ?", film), "nfo");
}

// A folder left without any NFO file, or without any image, is not searched for that kind, yet
// what was imported from it still goes.
TEST_F(LocalAssetsTest, FolderEmptiedOfArtworkTakesItsRows) {
  makeLibrary("show");
  const std::string ep = "Show/Season 01/Show - S01E01.mkv";
  video(ep);
  image(media_ + "/Show/Season 01/poster.jpg", 11, 11);
  image(media_ + "/Show/Season 01/Show - S01E01-thumb.jpg", 16, 9);
  put(media_ + "/Show/Season 01/Show - S01E01.nfo", "<episodedetails><title>Pilot</title></episodedetails>");
  commitAll();
  // Read before anything is deleted: ItemID is the episode, ParentID the season that owns the
  // poster.
  store::PartTree t = treeOf(ep);
  // The season's poster, the episode's thumb and the episode's NFO.
  EXPECT_EQ(runChanges(), 3);
  EXPECT_EQ(runChanges(), 0);

  fs::remove(media_ + "/Show/Season 01/Show - S01E01.nfo");
  EXPECT_EQ(runChanges(), 1);
  // The row left is the thumb's; the poster's row belongs to the season and is not counted here.
  EXPECT_EQ(assetRows(t.ItemID), 1);
  fs::remove(media_ + "/Show/Season 01/poster.jpg");
  fs::remove(media_ + "/Show/Season 01/Show - S01E01-thumb.jpg");
  // The last two images go together, leaving the folder with no image at all, and each must still
  // be noticed as removed.
  EXPECT_EQ(runChanges(), 2);
  EXPECT_EQ(assetRows(t.ItemID), 0);
  EXPECT_EQ(assetRows(t.ParentID), 0);
  EXPECT_FALSE(fs::exists(art(t.ItemID, "thumb")));
  EXPECT_FALSE(fs::exists(art(t.ParentID, "poster")));
  // A further run finds nothing left to remove, so the removals are not counted twice.
  EXPECT_EQ(runChanges(), 0);
}

TEST_F(LocalAssetsTest, ShowSeasonAndEpisodeFolders) {
  makeLibrary("show");
  const std::string ep = "Show/Season 01/Show - S01E01.mkv";
  video(ep);
  // The comma expression writes x.jpg first and then yields its path, so slurp reads a finished
  // image. The side lengths 11 to 14 differ so that the stored size names the source used.
  put(media_ + "/Show/Season 01/poster.jpg", slurp((image(media_ + "/x.jpg", 11, 11), media_ + "/x.jpg")));
  image(media_ + "/Show/season01-poster.jpg", 12, 12);
  image(media_ + "/Show/poster.jpg", 13, 13);
  image(media_ + "/Show/fanart.jpg", 14, 14);
  image(media_ + "/Show/Season 01/Show - S01E01-thumb.png", 16, 9);
  put(media_ + "/Show/tvshow.nfo", "<tvshow><title>The Show</title><id>81189</id></tvshow>");
  put(media_ + "/Show/Season 01/season.nfo", "<season><title>First</title></season>");
  put(media_ + "/Show/Season 01/Show - S01E01.nfo",
      "<episodedetails><title>Pilot</title><episode>1</episode><aired>2008-01-20</aired></episodedetails>");
  // Removed before the first walk, so the helper image is not in the library's root listing.
  fs::remove(media_ + "/x.jpg");
  commitAll();
  store::PartTree t = treeOf(ep);
  const int64_t episode = t.ItemID, season = t.ParentID, show = t.GrandparentID;

  Stats stats;
  auto posters = run(stats);
  ASSERT_TRUE(posters) << posters.error().Message();
  // The set names items whose poster was stored; the episode's thumb does not put it there.
  EXPECT_EQ(*posters, (PosterSet{season, show}));
  EXPECT_EQ(size(art(season, "poster")), std::make_pair(11, 11)) << "the season folder is searched first";
  EXPECT_EQ(size(art(show, "poster")), std::make_pair(13, 13));
  EXPECT_EQ(size(art(show, "backdrop")), std::make_pair(14, 14));
  ASSERT_TRUE(isJPEG(art(episode, "thumb")));
  EXPECT_EQ(size(art(episode, "thumb")), std::make_pair(16, 9));

  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", show), "The Show");
  // A plain id element in tvshow.nfo is stored as the tvdb id.
  EXPECT_EQ(text("SELECT external_id FROM item_external_ids WHERE item_id = ? AND provider = 'tvdb'", show), "81189");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", season), "First");
  EXPECT_EQ(text("SELECT title FROM items WHERE id = ?", episode), "Pilot");
  // The sort title follows the NFO's title and keeps the padded episode number in front.
  EXPECT_EQ(text("SELECT sort_title FROM items WHERE id = ?", episode), "0001 pilot");
  EXPECT_EQ(text("SELECT air_date FROM items WHERE id = ?", episode), "2008-01-20");

  // On demand for the show: the folders are read afresh; the season poster falls back to the
  // show folder's season01-poster once the season folder's poster is gone.
  fs::remove(media_ + "/Show/Season 01/poster.jpg");
  matched(show);
  // Called with the show's ID, yet it also renews the season's poster below it. No listing is
  // passed, so the deletion just made can be seen without a new walk by the test.
  auto r = refreshLocalAssets(*s_, *st_, ctx_, lib_, show);
  ASSERT_TRUE(r) << r.error().Message();
  // 12 by 12 is season01-poster.jpg, the season's second choice; 13 by 13 would mean it had
  // wrongly taken the show's own poster.
  EXPECT_EQ(size(art(season, "poster")), std::make_pair(12, 12));
  EXPECT_EQ(matchRows(show), 1) << "a changed image file keeps the show's match";
}

TEST_F(LocalAssetsTest, CancelledStageEndsWithTheContextError) {
  makeLibrary("movie");
  video("Film/Film.mkv");
  image(media_ + "/Film/poster.jpg", 10, 10);
  commitAll();
  // A separate context is cancelled, so ctx_ still works for the lookups before and after the
  // stage.
  base::Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto all = st_->PartsWithHierarchy(ctx_, lib_.ID);
  Stats stats;
  auto r = applyLocalAssets(*s_, *st_, cancelled, lib_, *all, *all, {}, locationRoots(lib_), stats);
  ASSERT_FALSE(r);
  // Cancellation must come back as an error, not as an empty set of posters that would look like a
  // finished run.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_FALSE(fs::exists(art(itemOf("Film/Film.mkv"), "poster")));
}

}  // namespace
