#include "scanner/local_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/fd.h"
#include "base/files.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "imaging/images.h"
#include "scanner/extensions.h"
#include "scanner/names.h"
#include "scanner/sort_title.h"
#include "scanner/strings.h"

namespace orvo::scanner {

namespace {

constexpr int64_t maxNfoBytes = int64_t(4) << 20;
constexpr std::size_t opsPerTransaction = 50;

using IDSet = std::set<int64_t>;

// Lower case for name comparisons (Unicode letters too, as owners name files in any script).
std::string lowerAnyScript(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return LowerASCII(s);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

int extRank(std::string_view ext) {
  if (ext == ".jpg") return 0;
  if (ext == ".jpeg") return 1;
  if (ext == ".png") return 2;
  if (ext == ".webp") return 3;
  if (ext == ".tbn") return 4;
  return -1;
}

bool isImageKind(std::string_view kind) { return kind != "nfo"; }

// A stem with its file name's extension removed.
std::string_view withoutExt(std::string_view name) { return name.substr(0, name.size() - base::PathExt(name).size()); }

// The folder of a clean path, as a view of it.
std::string_view parentOf(std::string_view clean) {
  std::size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? clean.substr(0, 1) : clean.substr(0, slash);
}

// Which ids a folder holds, as far as folder roles ask: the first one, and whether another came.
struct FolderIDs {
  int64_t first = 0;
  bool any = false;
  bool several = false;
  void add(int64_t id) {
    if (!any) {
      first = id;
      any = true;
    } else if (id != first) {
      several = true;
    }
  }
};
using FolderIDMap = std::unordered_map<std::string_view, FolderIDs>;

bool exactly(const FolderIDMap& sets, std::string_view dir, int64_t id) {
  auto it = sets.find(dir);
  return it != sets.end() && !it->second.several && it->second.first == id;
}

// The names of the candidate files in a folder; none when it cannot be read.
std::optional<std::vector<std::string>> readCandidates(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isSidecarCandidate(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// What a target is of; the names match the kinds stored.
enum class AssetKind : uint8_t { Poster, Backdrop, Thumb, Nfo };
constexpr std::string_view kindNames[]{"poster", "backdrop", "thumb", "nfo"};

// The names one search wants, worked out only when the search runs.
enum class Wanted : uint8_t {
  FilmPoster,
  FilmBackdrop,
  FilmNfo,
  EpisodeThumb,
  EpisodeNfo,
  SeasonPosterInSeasonDir,
  SeasonPosterInShowDir,
  SeasonNfo,
  ShowPoster,
  ShowBackdrop,
  ShowNfo,
};

constexpr std::string_view filmPosterNames[]{"poster", "folder", "cover", "default", "movie"};
constexpr std::string_view backdropNames[]{"fanart", "backdrop", "background", "art"};
constexpr std::string_view showPosterNames[]{"poster", "folder", "show", "cover", "default"};

// One folder to search, as views of the part paths it came from.
struct SearchPlan {
  std::string_view dir;
  Wanted wanted;
  bool own = false;       // a film alone in its folder also wants the folder's plain names
  std::string_view stem;  // the video's name without extension, for its own searches
  int64_t season = 0;     // for a season's searches
};

// One target as planned: a few numbers and views, so that a scan of an unchanged library makes
// no strings for the many targets that find what they found before.
struct TargetPlan {
  int64_t itemID = 0;
  int64_t topID = 0;
  AssetKind kind = AssetKind::Poster;
  bool isEp = false;
  bool seasonLabel = false;  // labelled "Season <season>" rather than label
  std::string_view nfoWant;  // views a literal
  std::string_view label;
  int64_t episode = 0;
  int64_t season = 0;
  uint32_t firstSearch = 0;  // into TargetPlans::searches
  uint32_t searchCount = 0;
};

struct TargetPlans {
  std::vector<TargetPlan> targets;   // in order
  std::vector<SearchPlan> searches;  // each target's searches in a row

  std::span<const SearchPlan> searchesOf(const TargetPlan& t) const {
    return std::span(searches).subspan(t.firstSearch, t.searchCount);
  }

  // Starts a target; its searches are the ones added until the next one starts.
  TargetPlan& add(TargetPlan t) {
    t.firstSearch = uint32_t(searches.size());
    t.searchCount = 0;
    return targets.emplace_back(t);
  }
  void search(SearchPlan p) {
    searches.push_back(p);
    ++targets.back().searchCount;
  }

  // A second part of the same item and kind adds its searches to the target that came first.
  void mergeRepeats() {
    auto key = [](const TargetPlan& t) { return uint64_t(t.itemID) << 2 | uint64_t(t.kind); };
    std::vector<std::pair<uint64_t, uint32_t>> byKey;
    byKey.reserve(targets.size());
    for (uint32_t i = 0; i < targets.size(); ++i) byKey.emplace_back(key(targets[i]), i);
    std::sort(byKey.begin(), byKey.end());
    // The first target of each key, and the later ones each first one takes in.
    std::vector<uint32_t> firstOf(targets.size());
    bool repeats = false;
    for (std::size_t i = 0; i < byKey.size(); ++i) {
      bool repeat = i > 0 && byKey[i].first == byKey[i - 1].first;
      firstOf[byKey[i].second] = repeat ? firstOf[byKey[i - 1].second] : byKey[i].second;
      repeats = repeats || repeat;
    }
    if (!repeats) return;
    std::vector<std::vector<uint32_t>> takes(targets.size());
    for (uint32_t i = 0; i < targets.size(); ++i) {
      if (firstOf[i] != i) takes[firstOf[i]].push_back(i);
    }
    std::vector<TargetPlan> merged;
    std::vector<SearchPlan> mergedSearches;
    for (uint32_t i = 0; i < targets.size(); ++i) {
      if (firstOf[i] != i) continue;
      TargetPlan t = targets[i];
      t.firstSearch = uint32_t(mergedSearches.size());
      for (const SearchPlan& p : searchesOf(targets[i])) mergedSearches.push_back(p);
      for (uint32_t later : takes[i]) {
        for (const SearchPlan& p : searchesOf(targets[later])) mergedSearches.push_back(p);
      }
      t.searchCount = uint32_t(mergedSearches.size()) - t.firstSearch;
      merged.push_back(t);
    }
    targets = std::move(merged);
    searches = std::move(mergedSearches);
  }
};

// The names of each search, kept from one search to the next so that their buffers are reused.
class NameList {
 public:
  std::span<const std::string> of(const SearchPlan& p) {
    used_ = 0;
    switch (p.wanted) {
      case Wanted::FilmPoster:
        ownStem(p.stem, {"", "-poster"});
        if (p.own) plain(filmPosterNames);
        break;
      case Wanted::FilmBackdrop:
        ownStem(p.stem, {"-fanart", "-backdrop", "-background", "-art"});
        if (p.own) plain(backdropNames);
        break;
      case Wanted::FilmNfo:
        if (p.own) next().assign("movie.nfo");
        next().assign(p.stem).append(".nfo");
        break;
      case Wanted::EpisodeThumb: ownStem(p.stem, {"-thumb", ""}); break;
      case Wanted::EpisodeNfo: next().assign(p.stem).append(".nfo"); break;
      case Wanted::SeasonPosterInSeasonDir:
        for (std::string& stem : seasonPosterStemsInSeasonDir(p.season)) next() = std::move(stem);
        break;
      case Wanted::SeasonPosterInShowDir:
        for (std::string& stem : seasonPosterStemsInShowDir(p.season)) next() = std::move(stem);
        break;
      case Wanted::SeasonNfo: next().assign("season.nfo"); break;
      case Wanted::ShowPoster: plain(showPosterNames); break;
      case Wanted::ShowBackdrop: plain(backdropNames); break;
      case Wanted::ShowNfo: next().assign("tvshow.nfo"); break;
    }
    return std::span(names_).first(used_);
  }

 private:
  std::string& next() {
    if (used_ == names_.size()) names_.emplace_back();
    return names_[used_++];
  }
  // The stem in lower case followed by each suffix.
  void ownStem(std::string_view stem, std::initializer_list<std::string_view> suffixes) {
    if (std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      low_.assign(stem);
      for (char& c : low_) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    } else {
      low_ = lowerAnyScript(stem);
    }
    for (std::string_view suffix : suffixes) next().assign(low_).append(suffix);
  }
  void plain(std::span<const std::string_view> names) {
    for (std::string_view name : names) next().assign(name);
  }

  std::vector<std::string> names_;
  std::size_t used_ = 0;
  std::string low_;
};

std::string labelOf(const TargetPlan& t) {
  return t.seasonLabel ? fmt::format("Season {}", t.season) : std::string(t.label);
}

// The plan as the target the rest of the stage and its callers see.
LocalTarget targetOf(const TargetPlans& plans, const TargetPlan& t, NameList& names) {
  const bool nfo = t.kind == AssetKind::Nfo;
  LocalTarget out;
  out.itemID = t.itemID;
  out.topID = t.topID;
  out.kind = kindNames[int(t.kind)];
  out.nfoWant = t.nfoWant;
  out.episode = t.episode;
  out.isEp = t.isEp;
  out.label = labelOf(t);
  for (const SearchPlan& p : plans.searchesOf(t)) {
    std::span<const std::string> wanted = names.of(p);
    AssetSearch& search = out.searches.emplace_back(AssetSearch{std::string(p.dir), {}, {}});
    (nfo ? search.names : search.stems).assign(wanted.begin(), wanted.end());
  }
  return out;
}

}  // namespace

bool isSidecarCandidate(std::string_view name) {
  return !name.empty() && name.front() != '.' && IsImageOrNfoExt(LowerASCII(base::PathExt(name)));
}

std::set<std::string> locationRoots(const store::Library& library) {
  std::set<std::string> roots;
  for (const auto& loc : library.Locations) roots.insert(base::CleanPath(loc));
  return roots;
}

std::string assetPath(const Core& s, int64_t itemID, std::string_view kind) {
  return fmt::format("{}/{}/{}.jpg", base::JoinPath(s.deps.AssetsDir, "items"), itemID, kind);
}

void purgeImageCache(const Core& s, int64_t itemID) {
  std::error_code ec;
  std::string prefix = std::to_string(itemID) + "-";
  std::filesystem::directory_iterator it(base::JoinPath(s.deps.CacheDir, "images"), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove(it->path(), ignored);
  }
}

std::vector<std::string> seasonPosterStemsInSeasonDir(int64_t season) {
  std::vector<std::string> stems{fmt::format("season{:02d}", season), fmt::format("season{}", season)};
  if (season == 0) stems.insert(stems.end(), {"season-specials", "season-specials-poster", "specials"});
  stems.insert(stems.end(), {"poster", "folder"});
  return stems;
}

std::vector<std::string> seasonPosterStemsInShowDir(int64_t season) {
  if (season > 0) return {fmt::format("season{:02d}-poster", season), fmt::format("season{}-poster", season)};
  return {"season-specials-poster", "season00-poster", "season0-poster"};
}

namespace {

// One listed name with what the look-ups compare, worked out once per folder and scan.
struct ListedName {
  std::string name;        // as listed
  std::string lowerName;   // for NFO names
  std::string stem;        // lower case, extension removed
  std::string root;        // a numbered variant's stem without its number or letter ("" when none)
  int ext = -1;            // image extension rank; -1 when not an image
  std::size_t suffix = 0;  // the length of a variant's number or letter; 0 when none
};
using ListedFolder = std::vector<ListedName>;

ListedFolder parseFolder(const std::vector<std::string>& names) {
  static const RE2 numbered(R"(^(.*?)-?(\d{1,2}|[a-z])$)");
  ListedFolder out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    ListedName n{name, lowerAnyScript(name), "", "", extRank(LowerASCII(base::PathExt(name))), 0};
    if (n.ext >= 0) {
      n.stem = lowerAnyScript(withoutExt(name));
      re2::StringPiece root, suffix;
      if (RE2::FullMatch(n.stem, numbered, &root, &suffix)) {
        n.root = std::string(root);
        n.suffix = suffix.size();
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string bestImage(const ListedFolder& folder, std::string_view dir, std::span<const std::string> stems) {
  // (number rank, stem position, extension rank, name): the smallest wins.
  std::optional<std::tuple<int, std::size_t, int, const std::string*>> best;
  for (const ListedName& n : folder) {
    if (n.ext < 0) continue;
    for (std::size_t pos = 0; pos < stems.size(); ++pos) {
      int rank;
      if (n.stem == stems[pos]) {
        rank = 0;
      } else if (n.suffix > 0 && n.root == stems[pos]) {
        rank = n.suffix == 1 ? 2 : 3;
      } else {
        continue;
      }
      if (!best || std::tie(rank, pos, n.ext, n.name) <
                       std::tie(std::get<0>(*best), std::get<1>(*best), std::get<2>(*best), *std::get<3>(*best))) {
        best = std::make_tuple(rank, pos, n.ext, &n.name);
      }
      break;
    }
  }
  return best ? base::JoinPath(dir, *std::get<3>(*best)) : "";
}

std::string firstFile(const ListedFolder& folder, std::string_view dir, std::span<const std::string> names) {
  for (const std::string& want : names) {
    std::string w = lowerAnyScript(want);
    for (const ListedName& n : folder) {
      if (n.lowerName == w) return base::JoinPath(dir, n.name);
    }
  }
  return "";
}

// The walk's folder listing, each folder parsed the first time a look-up asks for it.
class ListedFolders {
 public:
  explicit ListedFolders(const DirListing& listing) : listing_(listing) {}
  // The folder's names; none when the walk did not list it.
  const ListedFolder* find(std::string_view dir) {
    if (auto it = parsed_.find(dir); it != parsed_.end()) return &it->second;
    key_.assign(dir);
    auto entry = listing_.find(key_);
    if (entry == listing_.end()) return nullptr;
    return &parsed_.emplace(entry->first, parseFolder(entry->second)).first->second;
  }

 private:
  const DirListing& listing_;
  std::unordered_map<std::string_view, ListedFolder> parsed_;  // keys view the listing's
  std::string key_;
};

}  // namespace

std::string findImage(const DirListing& listing, const std::string& dir, const std::vector<std::string>& stems) {
  auto entry = listing.find(dir);
  return entry == listing.end() ? "" : bestImage(parseFolder(entry->second), dir, stems);
}

std::string findFile(const DirListing& listing, const std::string& dir, const std::vector<std::string>& names) {
  auto entry = listing.find(dir);
  return entry == listing.end() ? "" : firstFile(parseFolder(entry->second), dir, names);
}

namespace {

// The targets of this pass's parts (see localTargets); every view is of a path of pass or all.
TargetPlans planTargets(const store::PartTrees& pass, const store::PartTrees& all, const std::set<std::string>& roots,
                        const DirListing* listing) {
  // Whether the walk listed a folder without any image, or without any NFO file.
  std::string dirKey;
  auto listedWithout = [&](std::string_view dir, bool nfos) {
    if (!listing) return false;
    dirKey.assign(dir);
    auto it = listing->find(dirKey);
    if (it == listing->end()) return false;
    return std::none_of(it->second.begin(), it->second.end(),
                        [&](const std::string& name) { return (LowerASCII(base::PathExt(name)) == ".nfo") == nfos; });
  };
  auto imagesIn = [&](std::string_view dir) { return !listedWithout(dir, false); };
  auto nfosIn = [&](std::string_view dir) { return !listedWithout(dir, true); };
  FolderIDMap itemsOf, seasonsOf, showsOf;
  for (const auto& [path, t] : all) {
    std::string_view dir = parentOf(path);
    itemsOf[dir].add(t.ItemID);
    if (t.MetadataType == "episode") {
      seasonsOf[dir].add(t.ParentID);
      showsOf[dir].add(t.GrandparentID);
      showsOf[parentOf(dir)].add(t.GrandparentID);
    }
  }
  auto isRoot = [&](std::string_view dir) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return root == dir; });
  };
  // Every episode of a season names the same season and show searches: each is planned once, the
  // first time, instead of once per episode and merged away.
  // Keyed by the item, season (0) or show (1), and the folders searched, which view the paths.
  std::set<std::tuple<int64_t, int, std::string_view, std::string_view>> built;
  auto firstTime = [&](int64_t itemID, int kind, std::string_view dir, std::string_view other) {
    return built.emplace(itemID, kind, dir, other).second;
  };

  TargetPlans out;
  out.targets.reserve(pass.size() * 3);
  out.searches.reserve(pass.size() * 2);
  for (const auto& [path, t] : pass) {
    const std::string_view dir = parentOf(path);
    const bool imagesHere = imagesIn(dir), nfosHere = nfosIn(dir);
    const std::string_view stem = StemOf(path);
    if (t.MetadataType == "movie") {
      // A film alone in its own folder also owns the folder's plain names.
      const bool own = !isRoot(dir) && exactly(itemsOf, dir, t.ItemID);
      const TargetPlan film{.itemID = t.ItemID, .topID = t.ItemID, .label = stem};
      out.add(film).kind = AssetKind::Poster;
      if (imagesHere) out.search({dir, Wanted::FilmPoster, own, stem});
      out.add(film).kind = AssetKind::Backdrop;
      if (imagesHere) out.search({dir, Wanted::FilmBackdrop, own, stem});
      TargetPlan& nfo = out.add(film);
      nfo.kind = AssetKind::Nfo;
      nfo.nfoWant = "movie";
      if (nfosHere) out.search({dir, Wanted::FilmNfo, own, stem});
      continue;
    }
    if (t.MetadataType != "episode") continue;

    const int64_t showID = t.GrandparentID, seasonID = t.ParentID;
    out.add({.itemID = t.ItemID, .topID = showID, .kind = AssetKind::Thumb, .label = stem});
    if (imagesHere) out.search({dir, Wanted::EpisodeThumb, false, stem});
    out.add({.itemID = t.ItemID,
             .topID = showID,
             .kind = AssetKind::Nfo,
             .isEp = true,
             .nfoWant = "episodedetails",
             .label = stem,
             .episode = t.Idx.value_or(0)});
    if (nfosHere) out.search({dir, Wanted::EpisodeNfo, false, stem});

    std::optional<std::string_view> seasonDir;
    if (t.ParentIdx) {
      SeasonFolder sf = ParseSeasonFolder(base::PathBase(dir));
      if (sf.ok && sf.season == *t.ParentIdx && !isRoot(dir) && exactly(seasonsOf, dir, seasonID)) seasonDir = dir;
    }
    std::optional<std::string_view> showDir;
    std::string_view showCandidate = seasonDir ? parentOf(*seasonDir) : dir;
    if (!isRoot(showCandidate) && exactly(showsOf, showCandidate, showID)) showDir = showCandidate;

    if (t.ParentIdx && seasonID > 0 && firstTime(seasonID, 0, seasonDir.value_or(""), showDir.value_or(""))) {
      const int64_t number = *t.ParentIdx;
      const TargetPlan season{.itemID = seasonID, .topID = showID, .seasonLabel = true, .season = number};
      if (seasonDir || showDir) {
        out.add(season).kind = AssetKind::Poster;
        if (seasonDir && imagesIn(*seasonDir)) {
          out.search({*seasonDir, Wanted::SeasonPosterInSeasonDir, false, {}, number});
        }
        if (showDir && imagesIn(*showDir)) out.search({*showDir, Wanted::SeasonPosterInShowDir, false, {}, number});
      }
      if (seasonDir) {
        TargetPlan& nfo = out.add(season);
        nfo.kind = AssetKind::Nfo;
        nfo.nfoWant = "season";
        if (nfosIn(*seasonDir)) out.search({*seasonDir, Wanted::SeasonNfo});
      }
    }
    if (showID > 0 && showDir && firstTime(showID, 1, *showDir, "")) {
      const std::string_view show = *showDir;
      const TargetPlan plan{.itemID = showID, .topID = showID, .label = base::PathBase(show)};
      const bool showImages = imagesIn(show);
      out.add(plan).kind = AssetKind::Poster;
      if (showImages) out.search({show, Wanted::ShowPoster});
      out.add(plan).kind = AssetKind::Backdrop;
      if (showImages) out.search({show, Wanted::ShowBackdrop});
      TargetPlan& nfo = out.add(plan);
      nfo.kind = AssetKind::Nfo;
      nfo.nfoWant = "tvshow";
      if (nfosIn(show)) out.search({show, Wanted::ShowNfo});
    }
  }
  out.mergeRepeats();
  return out;
}

}  // namespace

std::vector<LocalTarget> localTargets(const store::PartTrees& pass, const store::PartTrees& all,
                                      const std::set<std::string>& roots, const DirListing* listing) {
  TargetPlans plans = planTargets(pass, all, roots, listing);
  NameList names;
  std::vector<LocalTarget> out;
  out.reserve(plans.targets.size());
  for (const TargetPlan& t : plans.targets) out.push_back(targetOf(plans, t, names));
  return out;
}

store::LocalFields localFieldsOf(const NFO& nfo, bool isEp) {
  store::LocalFields f;
  if (!nfo.Title.empty()) {
    f.Title = nfo.Title;
    std::string sort = SortTitle(nfo.SortTitle.empty() ? nfo.Title : nfo.SortTitle);
    if (isEp && nfo.Episode) sort = fmt::format("{:04d} {}", *nfo.Episode, sort);
    f.SortTitle = sort;
  }
  f.Year = nfo.Year;
  auto set = [](std::optional<std::string>& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  set(f.Summary, nfo.Summary);
  set(f.Tagline, nfo.Tagline);
  set(f.ContentRating, nfo.ContentRating);
  set(f.Studio, nfo.Studio);
  if (isEp) {
    set(f.AirDate, nfo.AirDate);
  } else {
    set(f.ReleaseDate, nfo.ReleaseDate);
  }
  f.Genres = nfo.Genres;
  f.ExternalIDs = nfo.ExternalIDs;
  return f;
}

base::Result<void> applyLocalAssetOp(Core& s, store::Store& st, const base::Context& ctx, db::Tx& tx,
                                     const LocalAssetOp& op) {
  const LocalTarget& t = op.target;
  if (op.row) {
    if (op.fields) {
      if (auto r = st.ApplyLocalFieldsTx(ctx, tx, t.itemID, op.fields); !r) return r;
    }
    if (auto r = st.UpsertLocalAssetTx(ctx, tx, *op.row); !r) return r;
  } else {
    if (isImageKind(t.kind)) {
      std::error_code ec;
      std::filesystem::remove(assetPath(s, t.itemID, t.kind), ec);
      purgeImageCache(s, t.itemID);
    }
    if (auto r = st.DeleteLocalAssetTx(ctx, tx, t.itemID, t.kind); !r) return r;
  }
  if (auto r = st.TouchItemTx(ctx, tx, t.itemID); !r) return r;
  if (op.reset) return st.ResetItemMetadataStateTx(ctx, tx, t.topID);
  return {};
}

namespace {

// What one target found this pass: the change to make, if any, and whether the item has a
// local poster.
struct Resolved {
  std::optional<LocalAssetOp> op;
  bool localPoster = false;
};

// The items' artwork folder, opened once: whether an item's copy of a kind is in place is then
// a look-up of two names, not of the whole path.
class ItemArtwork {
 public:
  explicit ItemArtwork(const Core& s)
      : fd_(::open(base::JoinPath(s.deps.AssetsDir, "items").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  bool has(int64_t itemID, std::string_view kind) const {
    if (fd_ < 0) return false;
    char name[64];
    auto end = fmt::format_to_n(name, sizeof name - 1, "{}/{}.jpg", itemID, kind).out;
    *end = '\0';
    struct stat info;
    return ::fstatat(fd_, name, &info, 0) == 0;
  }

 private:
  base::Fd fd_;
};

// What resolving the targets needs beside each target, kept across them.
struct Resolver {
  Core& s;
  const store::Library& library;
  const TargetPlans& plans;
  ListedFolders folders;
  NameList names;
  ItemArtwork artwork;

  // A found file is read only where it lies, links resolved, inside the library: every folder
  // the walk lists lies there, and one swapped for a link since leads nowhere else.
  base::FileRule sideRule() const { return base::FileRule::Side(s.kept, library.Locations); }
};

// A target's file as the walk's listing tells it, beside its stored row.
struct Lookup {
  const store::LocalAsset* stored = nullptr;
  std::string found;      // "" when none
  bool allListed = true;  // every folder searched was listed
  bool setting = false;   // the library reads files of the target's kind
};

// What the file system says of a found file. Whether the item's copy is in place is only
// looked at while the stored row still names the file as it stands.
struct FileState {
  bool exists = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool copyInPlace = false;
};

Lookup lookUp(Resolver& r, const TargetPlan& t, const store::LocalAsset* stored) {
  const bool nfo = t.kind == AssetKind::Nfo;
  Lookup out{stored, "", true, nfo ? r.library.Settings.NfoEnabled() : r.library.Settings.LocalAssetsEnabled()};
  if (!out.setting) return out;
  for (const SearchPlan& search : r.plans.searchesOf(t)) {
    const ListedFolder* folder = r.folders.find(search.dir);
    out.allListed = out.allListed && folder;
    if (out.found.empty() && folder) {
      std::span<const std::string> wanted = r.names.of(search);
      out.found = nfo ? firstFile(*folder, search.dir, wanted) : bestImage(*folder, search.dir, wanted);
    }
  }
  return out;
}

// Whether the stored row names the file as it stands.
bool storedMatches(const Lookup& l, const FileState& f) {
  return l.stored && l.stored->SourcePath == l.found && l.stored->SourceSize == f.size &&
         l.stored->SourceMtimeNs == f.mtimeNs;
}

FileState examine(const TargetPlan& t, const Lookup& l, const ItemArtwork& artwork) {
  FileState f;
  struct stat info;
  if (l.found.empty() || ::stat(l.found.c_str(), &info) != 0) return f;
  f.exists = true;
  f.size = int64_t(info.st_size);
  f.mtimeNs = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  f.copyInPlace = t.kind != AssetKind::Nfo && storedMatches(l, f) && artwork.has(t.itemID, kindNames[int(t.kind)]);
  return f;
}

// Examines the found files of many targets on up to four threads (one at low priority): each
// costs a status look-up or two and nothing else, and an unchanged library has one for nearly
// every image it holds.
std::vector<FileState> examineAll(const TargetPlans& plans, const std::vector<Lookup>& lookups,
                                  const ItemArtwork& artwork, bool lowPriority) {
  std::vector<FileState> out(lookups.size());
  auto run = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = examine(plans.targets[i], lookups[i], artwork);
  };
  constexpr std::size_t targetsPerThread = 512;
  const std::size_t most = lowPriority ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const std::size_t threads = std::clamp<std::size_t>(lookups.size() / targetsPerThread, 1, most);
  const std::size_t chunk = (lookups.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(run, t * chunk, std::min(lookups.size(), (t + 1) * chunk));
    }
    run(0, std::min(lookups.size(), chunk));
  }
  return out;
}

Resolved resolveTarget(Resolver& r, const TargetPlan& t, const Lookup& l, const FileState& file) {
  const bool nfo = t.kind == AssetKind::Nfo;
  const bool poster = t.kind == AssetKind::Poster;
  const std::string_view kind = kindNames[int(t.kind)];
  const std::string& found = l.found;
  const store::LocalAsset* stored = l.stored;

  if (found.empty()) {
    if (!stored) return {};
    if (!l.setting || l.allListed) {
      return {LocalAssetOp{targetOf(r.plans, t, r.names), std::nullopt, std::nullopt, true}, false};
    }
    // Its folder was not looked at in this pass: the row and its poster stand.
    return {std::nullopt, poster};
  }

  if (!file.exists) return {};
  if (storedMatches(l, file) && (nfo || file.copyInPlace)) return {std::nullopt, poster};

  LocalAssetOp op{targetOf(r.plans, t, r.names),
                  store::LocalAsset{t.itemID, std::string(kind), found, file.size, file.mtimeNs, std::nullopt},
                  std::nullopt, false};
  if (nfo) {
    auto file = base::LibraryFile::Open(found, r.sideRule());
    if (!file) return {};
    auto bytes = file->ReadAll(maxNfoBytes);
    if (!bytes) return {};
    auto parsed = parseNFO(*bytes, op.target.nfoWant, t.episode);
    if (!parsed) {
      r.s.Logger().Debug(fmt::format("Scanner: unreadable NFO '{}' — ignored: {}", found, parsed.error().Message()));
      return {};
    }
    store::LocalFields fields = localFieldsOf(*parsed, t.isEp);
    op.reset = stored ? !fields.SameIDs(stored->Fields ? &*stored->Fields : nullptr) : !fields.ExternalIDs.empty();
    op.row->Fields = fields;
    op.fields = std::move(fields);
    return {std::move(op), false};
  }
  if (auto w = imaging::WriteImageAtomic(found, assetPath(r.s, t.itemID, kind), r.sideRule()); !w) {
    r.s.Logger().Debug(fmt::format("Scanner: local artwork '{}' unusable — ignored: {}", found, w.error().Message()));
    return {};
  }
  purgeImageCache(r.s, t.itemID);
  return {std::move(op), poster};
}

}  // namespace

base::Result<PosterSet> applyLocalAssets(Core& s, store::Store& st, const base::Context& ctx,
                                         const store::Library& library, const store::PartTrees& pass,
                                         const store::PartTrees& all, const DirListing& listing,
                                         const std::set<std::string>& roots, Stats& stats,
                                         const store::LocalAssetsByItem* rows) {
  PosterSet posters;
  if (pass.empty()) return posters;
  auto start = std::chrono::steady_clock::now();
  // The stored rows, when not given, are read while the targets are worked out.
  base::Result<store::LocalAssetsByItem> read;
  TargetPlans plans;
  {
    std::optional<std::jthread> reader;
    if (!rows) reader.emplace([&] { read = st.LocalAssetsByLibrary(ctx, library.ID); });
    plans = planTargets(pass, all, roots, &listing);
  }
  if (!rows && !read) return base::Fail(read.error());
  const store::LocalAssetsByItem& stored = rows ? *rows : *read;
  const int64_t total = int64_t(plans.targets.size());
  s.ReportProgress(library.ID, "assets", 0, total, "");

  Resolver resolver{s, library, plans, ListedFolders(listing), {}, ItemArtwork(s)};
  std::vector<Lookup> lookups;
  lookups.reserve(plans.targets.size());
  std::string kind;
  for (const TargetPlan& t : plans.targets) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const store::LocalAsset* row = nullptr;
    if (auto byItem = stored.find(t.itemID); byItem != stored.end()) {
      kind.assign(kindNames[int(t.kind)]);
      if (auto found = byItem->second.find(kind); found != byItem->second.end()) row = &found->second;
    }
    lookups.push_back(lookUp(resolver, t, row));
  }
  const std::vector<FileState> files = examineAll(plans, lookups, resolver.artwork, s.lowPriority);

  std::vector<LocalAssetOp> ops;
  for (std::size_t i = 0; i < plans.targets.size(); ++i) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const TargetPlan& t = plans.targets[i];
    Resolved r = resolveTarget(resolver, t, lookups[i], files[i]);
    if (r.localPoster) posters.insert(t.itemID);
    if (!r.op) continue;
    ops.push_back(std::move(*r.op));
    if (ops.back().row) s.ReportProgress(library.ID, "assets", int64_t(i) + 1, total, ops.back().target.label);
  }

  for (std::size_t from = 0; from < ops.size(); from += opsPerTransaction) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto tx = st.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    for (std::size_t i = from; i < std::min(ops.size(), from + opsPerTransaction); ++i) {
      if (auto r = applyLocalAssetOp(s, st, ctx, *tx, ops[i]); !r) {
        (void)tx->Rollback();
        return base::Fail(
            r.error().Wrap(fmt::format("local asset {} for item {}", ops[i].target.kind, ops[i].target.itemID)));
      }
    }
    if (auto r = tx->Commit(); !r) return base::Fail(r.error());
  }

  stats.ItemsUpdate += int64_t(ops.size());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.Logger().Info(fmt::format("Scanner: local assets stage took {:.2f} sec — {} of {} items checked, {} changes", secs,
                              total, total, ops.size()));
  s.ReportProgress(library.ID, "assets", total, total, "");
  return posters;
}

base::Result<void> refreshLocalAssets(Core& s, store::Store& st, const base::Context& ctx,
                                      const store::Library& library, int64_t itemID) {
  auto subtree = st.PartsByItemSubtree(ctx, itemID);
  if (!subtree) return base::Fail(subtree.error());
  if (subtree->empty()) return {};
  auto all = st.PartsWithHierarchy(ctx, library.ID);
  if (!all) return base::Fail(all.error());

  DirListing listing;
  for (const auto& [path, t] : *subtree) {
    std::string dir = base::PathDir(path);
    for (const std::string& folder : {dir, base::PathDir(dir)}) {
      if (listing.contains(folder)) continue;
      if (auto names = readCandidates(folder)) listing.emplace(folder, std::move(*names));
    }
  }
  Stats scratch;
  auto r = applyLocalAssets(s, st, ctx, library, *subtree, *all, listing, locationRoots(library), scratch);
  if (!r) return base::Fail(r.error());
  return {};
}

}  // namespace orvo::scanner
