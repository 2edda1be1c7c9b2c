/*
 * Fills three libraries for API tests: it copies generated clips with ffmpeg into folders laid out
 * as films and episodes, scans them into a fixture's store and serves the result. One constructor
 * does this in folders of its own; Shared() instead opens a copy kept in the build tree, built by
 * the first process to take a file lock. Errors travel as text, and an empty string means success.
 * Users are granted after the library ids are known, because one grant contains the film library's
 * id. The kept folder is used only once its .complete file exists, so that file is written last.
 */
#include "catalogue_fixture.h"

#include <sys/stat.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "scanner/scanner.h"
#include "store/library.h"
#include "store/prefs.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::api::testing {

namespace {

// Copies a clip of the generated set under a new name; a title of its own gives it its own content.
bool copyClip(const std::string& from, const std::string& to, const std::string& title, bool keepCover) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", from};
  if (keepCover) {
    argv.insert(argv.end(), {"-map", "0"});
  } else {
    // A cover picture is a video stream to ffmpeg, so taking just the first video stream and the
    // audio leaves it out.
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a"});
  }
  // Nothing is re-encoded; ffmpeg takes the container from the extension of the target, so an MP4
  // clip becomes Matroska under an .mkv name.
  argv.insert(argv.end(), {"-c", "copy", "-metadata", "title=" + title, to});
  return testmedia::RunCommand(argv) == 0;
}

// Copies the clips into mediaDir and scans them into a film, a show and an empty film library
// of f's store; an error text when that failed.
std::string fillAndScan(APIFixture& f, const std::string& mediaDir, int64_t& films, int64_t& shows, int64_t& empty) {
  testmedia::MediaSet media;
  if (!media.error().empty()) return media.error();
  std::string filmDir = mediaDir + "/films", showDir = mediaDir + "/shows", emptyDir = mediaDir + "/empty";
  std::filesystem::create_directories(emptyDir);
  bool made = copyClip(media.mp4, filmDir + "/Alpha (2001)/Alpha (2001).mp4", "alpha", true) &&
              copyClip(media.mp4, filmDir + "/Gamma (2010)/Gamma (2010).mkv", "gamma", false) &&
              copyClip(media.mp4, showDir + "/Show One/Season 01/Show One - S01E01.mkv", "e1", false) &&
              copyClip(media.mp4, showDir + "/Show One/Season 01/Show One - S01E02.mkv", "e2", false) &&
              copyClip(media.mp4, showDir + "/Show One/Season 02/Show One - S02E01.mkv", "e3", false);
  if (made && !media.hdr10.empty())
    made = copyClip(media.hdr10, filmDir + "/Beta (1999)/Beta (1999).mkv", "beta", true);
  if (!made) return "ffmpeg could not copy the clips";

  toolrun::Spawner spawner;
  toolrun::Runner tools(spawner, std::nullopt);
  store::StorePrefs prefs(f.st());
  // No ffmpeg, so no artwork stage: the item form tests bring their own artwork.
  scanner::Scanner scan(scanner::Deps{.Store = f.st(),
                                      .Tools = tools,
                                      .Prefs = prefs,
                                      .ServerID = f.id().serverID,
                                      .FfprobePath = "ffprobe",
                                      .AssetsDir = f.cfg().AssetsDir(),
                                      .CacheDir = f.cfg().CacheDir()});
  base::Context ctx;
  // Each id is written through its pointer before that library's scan; the first error ends the
  // loop with the later ids untouched.
  for (auto [type, title, dir, id] :
       {std::tuple{"movie", "Films", filmDir, &films}, std::tuple{"show", "Shows", showDir, &shows},
        std::tuple{"movie", "Empty", emptyDir, &empty}}) {
    store::CreateLibraryParams p;
    p.Type = type;
    p.Title = title;
    p.Locations = {dir};
    auto lib = f.st().CreateLibrary(ctx, p);
    if (!lib) return lib.error().Message();
    *id = lib->ID;
    auto out = scan.Scan(ctx, *lib, "");
    if (out.err) return out.err->Message();
  }
  return "";
}

// The identity of the running test binary: a rebuilt scanner or store makes a new catalogue.
std::string selfIdentity() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return "";
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The catalogue this test binary keeps in the build tree, built and scanned by the first process
// that asks (the others wait for it): its folder, or an error text.
std::string keptCatalogue(std::string& folder) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(ORVO_BINARY_DIR) / "test-fixtures";
  std::error_code ec;
  fs::create_directories(root, ec);
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tools/make-test-media.sh", std::ios::binary);
  std::string script((std::istreambuf_iterator<char>(in)), {});
  std::string name = "catalogue-" + std::to_string(std::hash<std::string>{}(selfIdentity() + "\n" + script));
  fs::path dir = root / name;
  folder = dir.string();
  // Held until the function returns, so the marker check, the removal of old folders and the build
  // are one step to other processes.
  testmedia::FileLock lock((root / ".catalogue.lock").string());
  if (!lock.held()) return "cannot lock " + root.string();
  if (fs::exists(dir / ".complete")) return "";
  // Catalogues of earlier builds are of no further use.
  for (const auto& old : fs::directory_iterator(root, ec))
    if (old.path().filename().string().starts_with("catalogue-")) fs::remove_all(old.path(), ec);
  // The loop above also removes a half-built folder of this very name, since it has the same
  // prefix, so a failed attempt is started afresh.
  fs::create_directories(dir / "data", ec);
  int64_t ids[3] = {0, 0, 0};
  {
    APIFixture builder;
    if (std::string err = fillAndScan(builder, (dir / "media").string(), ids[0], ids[1], ids[2]); !err.empty())
      return err;
    // Canonical ids, as matching would leave them.
    base::Context ctx;
    auto& db = builder.catalogue();
    (void)db.Exec(ctx, "UPDATE items SET guid = 'orvo://movie/tmdb-603' WHERE title = 'Alpha'");
    (void)db.Exec(ctx, "UPDATE items SET guid = 'orvo://show/tmdb-100' WHERE title = 'Show One'");
    // Whole copies of both databases; everything else of the data folder as it is.
    for (const auto& entry : fs::directory_iterator(builder.dataDir())) {
      std::string n = entry.path().filename().string();
      // The prefix also covers SQLite's side files such as orvo.db-wal, which must not lie beside
      // a database they do not belong to.
      if (n.starts_with("orvo.db") || n.starts_with("stats.db")) continue;
      fs::copy(entry.path(), dir / "data" / n, fs::copy_options::recursive, ec);
      if (ec) return "cannot keep " + n + ": " + ec.message();
    }
    // VACUUM INTO writes one complete file, including pages still in a write-ahead log, while the
    // builder has the database open. It refuses a target that already has content.
    for (auto [pool, file] : {std::pair{&builder.catalogue(), "orvo.db"}, std::pair{&builder.stats(), "stats.db"}})
      if (auto r = pool->Exec(ctx, "VACUUM INTO ?", (dir / "data" / file).string()); !r)
        return std::string("cannot keep ") + file + ": " + r.error().Message();
  }
  // Each temporary stream closes at the end of its statement, so the ids are written out before
  // the marker appears.
  std::ofstream(dir / "ids") << ids[0] << " " << ids[1] << " " << ids[2] << "\n";
  std::ofstream(dir / ".complete") << "scanned\n";
  return "";
}

}  // namespace

Catalogue::Catalogue(LibraryJobs jobs) : mediaDir(base::CleanPath(f.dataDir() + "/../media")) {
  f.withVerifier();
  f.services().jobs = std::move(jobs);
  f.serve();
  error_ = fillAndScan(f, mediaDir, films, shows, empty);
  if (error_.empty()) addUsers();
}

// Members are initialised in declaration order, so f reads error before error_, the last member,
// takes its text. With an error only error() is of use: nothing is served and no user is granted.
Catalogue::Catalogue(const std::string& kept, std::string error)
    : f("data", error.empty() ? kept + "/data" : ""), mediaDir(kept + "/media"), error_(std::move(error)) {
  if (!error_.empty()) return;
  std::ifstream(kept + "/ids") >> films >> shows >> empty;
  f.withVerifier();
  f.serve();
  addUsers();
}

// The list is JSON text of allowed library ids: "[1]" if the film library has id 1, "[]" for none.
// Owner and household get no list.
void Catalogue::addUsers() {
  f.grant("u-owner", "owner");
  f.grant("u-house", "household");
  f.grant("u-films", "shared", false, "[" + std::to_string(films) + "]");
  f.grant("u-none", "shared", false, "[]");
  auto header = [&](const char* user, const char* role) {
    return "Authorization: Bearer " + f.token({.userId = user, .role = role}) + "\r\n";
  };
  owner = header("u-owner", "owner");
  household = header("u-house", "household");
  sharedFilms = header("u-films", "shared");
  sharedNone = header("u-none", "shared");
}

// Initialised once even when threads race; the object is never deleted, so its destructor does not
// run at exit.
Catalogue& Catalogue::Shared() {
  static Catalogue* one = [] {
    std::string kept;
    std::string error = keptCatalogue(kept);
    return new Catalogue(kept, std::move(error));
  }();
  return *one;
}

std::vector<std::string> Catalogue::titles(const boost::json::object& list) {
  std::vector<std::string> out;
  for (const auto& item : list.at("items").as_array()) out.emplace_back(item.at("title").as_string());
  return out;
}

std::string Catalogue::problemTitle(const listener::testing::Response& r) {
  if (r.header("Content-Type") != "application/problem+json") return "";
  return std::string(boost::json::parse(r.body).at("title").as_string());
}

// An aggregate without GROUP BY gives one row even without a match, and COALESCE turns its null
// into 0. Of several items with the title the smallest id wins; a failed query also gives 0.
int64_t Catalogue::itemID(const std::string& title) {
  auto st = f.catalogue().Query(base::Context(), "SELECT COALESCE(MIN(id), 0) FROM items WHERE title = ?", title);
  int64_t id = 0;
  if (st) (void)st->One([&](const db::Row& r) { id = r.Int64(0); });
  return id;
}

// Problem replies end in json too and come back as objects, so a caller that cares must look at
// status, which is set before the body is examined. Malformed JSON throws.
boost::json::object Catalogue::getJSON(const std::string& target, const std::string& auth, int* status) {
  auto r = f.get(target, auth);
  if (status) *status = r.status;
  if (!r.header("Content-Type").ends_with("json") || r.body.empty()) return {};
  auto v = boost::json::parse(r.body);
  return v.is_object() ? v.as_object() : boost::json::object{};
}

}  // namespace orvo::api::testing
