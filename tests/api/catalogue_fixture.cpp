#include "catalogue_fixture.h"

#include <boost/json/parse.hpp>
#include <filesystem>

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
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a"});
  }
  argv.insert(argv.end(), {"-c", "copy", "-metadata", "title=" + title, to});
  return testmedia::RunCommand(argv) == 0;
}

}  // namespace

Catalogue::Catalogue(LibraryJobs jobs) : mediaDir(base::CleanPath(f.dataDir() + "/../media")) {
  if (!media_.error().empty()) {
    error_ = media_.error();
    return;
  }
  f.withVerifier();
  f.services().jobs = std::move(jobs);
  f.serve();
  std::string filmDir = mediaDir + "/films", showDir = mediaDir + "/shows", emptyDir = mediaDir + "/empty";
  std::filesystem::create_directories(emptyDir);
  bool made = copyClip(media_.mp4, filmDir + "/Alpha (2001)/Alpha (2001).mp4", "alpha", true) &&
              copyClip(media_.mp4, filmDir + "/Gamma (2010)/Gamma (2010).mkv", "gamma", false) &&
              copyClip(media_.mp4, showDir + "/Show One/Season 01/Show One - S01E01.mkv", "e1", false) &&
              copyClip(media_.mp4, showDir + "/Show One/Season 01/Show One - S01E02.mkv", "e2", false) &&
              copyClip(media_.mp4, showDir + "/Show One/Season 02/Show One - S02E01.mkv", "e3", false);
  if (made && !media_.hdr10.empty())
    made = copyClip(media_.hdr10, filmDir + "/Beta (1999)/Beta (1999).mkv", "beta", true);
  if (!made) {
    error_ = "ffmpeg could not copy the clips";
    return;
  }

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
  for (auto [type, title, dir, id] : {std::tuple{"movie", "Films", filmDir, &films}, std::tuple{"show", "Shows", showDir, &shows},
                                      std::tuple{"movie", "Empty", emptyDir, &empty}}) {
    store::CreateLibraryParams p;
    p.Type = type;
    p.Title = title;
    p.Locations = {dir};
    auto lib = f.st().CreateLibrary(ctx, p);
    if (!lib) {
      error_ = lib.error().message();
      return;
    }
    *id = lib->ID;
    auto out = scan.Scan(ctx, *lib, "");
    if (out.err) {
      error_ = out.err->message();
      return;
    }
  }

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

Catalogue& Catalogue::Shared() {
  static Catalogue* one = [] {
    auto* c = new Catalogue();
    if (c->error().empty()) {
      // Canonical ids, as matching would leave them.
      auto& db = c->f.catalogue();
      base::Context ctx;
      (void)db.exec(ctx, "UPDATE items SET guid = 'orvo://movie/tmdb-603' WHERE title = 'Alpha'");
      (void)db.exec(ctx, "UPDATE items SET guid = 'orvo://show/tmdb-100' WHERE title = 'Show One'");
    }
    return c;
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

int64_t Catalogue::itemID(const std::string& title) {
  auto st = f.catalogue().query(base::Context(), "SELECT COALESCE(MIN(id), 0) FROM items WHERE title = ?", title);
  int64_t id = 0;
  if (st) (void)st->one([&](const db::Row& r) { id = r.int64(0); });
  return id;
}

boost::json::object Catalogue::getJSON(const std::string& target, const std::string& auth, int* status) {
  auto r = f.get(target, auth);
  if (status) *status = r.status;
  if (!r.header("Content-Type").ends_with("json") || r.body.empty()) return {};
  auto v = boost::json::parse(r.body);
  return v.is_object() ? v.as_object() : boost::json::object{};
}

}  // namespace orvo::api::testing
