#include "scanner/local_assets.h"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/files.h"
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
std::string lower(std::string_view s) {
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

// The targets in order; a second part of the same item and kind adds its searches to the
// target that came first.
class TargetList {
 public:
  void add(LocalTarget t) {
    auto [it, fresh] = index_.try_emplace(key(t), targets_.size());
    if (fresh) {
      targets_.push_back(std::move(t));
      return;
    }
    auto& searches = targets_[it->second].searches;
    for (auto& search : t.searches) searches.push_back(std::move(search));
  }
  void reserve(std::size_t n) {
    targets_.reserve(n);
    index_.reserve(n);
  }
  std::vector<LocalTarget> take() { return std::move(targets_); }

 private:
  // The item id and the kind's number in one value (ids stay far below 2^60).
  static uint64_t key(const LocalTarget& t) {
    uint64_t kind = t.kind == "poster" ? 0 : t.kind == "backdrop" ? 1 : t.kind == "thumb" ? 2 : 3;
    return uint64_t(t.itemID) << 2 | kind;
  }
  std::vector<LocalTarget> targets_;
  std::unordered_map<uint64_t, std::size_t> index_;
};

// The stem followed by each suffix, then the plain names; built with one allocation per name.
using Names = std::span<const std::string_view>;
constexpr Names noNames{};
constexpr std::string_view filmPosterNames[]{"poster", "folder", "cover", "default", "movie"};
constexpr std::string_view backdropNames[]{"fanart", "backdrop", "background", "art"};
std::vector<std::string> stemsOf(std::string_view stem, std::initializer_list<std::string_view> suffixes,
                                 Names plain) {
  std::vector<std::string> out;
  out.reserve(suffixes.size() + plain.size());
  for (std::string_view suffix : suffixes) {
    std::string& name = out.emplace_back();
    name.reserve(stem.size() + suffix.size());
    name.append(stem).append(suffix);
  }
  for (std::string_view name : plain) out.emplace_back(name);
  return out;
}

// A target of images or of an NFO file, before its searches are known.
LocalTarget imageTarget(int64_t itemID, int64_t topID, std::string kind, std::string label) {
  return LocalTarget{itemID, topID, std::move(kind), {}, "", 0, false, std::move(label)};
}
LocalTarget nfoTarget(int64_t itemID, int64_t topID, std::string want, std::string label) {
  return LocalTarget{itemID, topID, "nfo", {}, std::move(want), 0, false, std::move(label)};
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
  std::string name;       // as listed
  std::string lowerName;  // for NFO names
  std::string stem;       // lower case, extension removed
  std::string root;       // a numbered variant's stem without its number or letter ("" when none)
  int ext = -1;           // image extension rank; -1 when not an image
  std::size_t suffix = 0;  // the length of a variant's number or letter; 0 when none
};
using ListedFolder = std::vector<ListedName>;

ListedFolder parseFolder(const std::vector<std::string>& names) {
  static const RE2 numbered(R"(^(.*?)-?(\d{1,2}|[a-z])$)");
  ListedFolder out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    ListedName n{name, lower(name), "", "", extRank(LowerASCII(base::PathExt(name))), 0};
    if (n.ext >= 0) {
      n.stem = lower(withoutExt(name));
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

std::string bestImage(const ListedFolder& folder, const std::string& dir, const std::vector<std::string>& stems) {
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

std::string firstFile(const ListedFolder& folder, const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& want : names) {
    std::string w = lower(want);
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
  const ListedFolder* find(const std::string& dir) {
    if (auto it = parsed_.find(dir); it != parsed_.end()) return &it->second;
    auto entry = listing_.find(dir);
    if (entry == listing_.end()) return nullptr;
    return &parsed_.emplace(entry->first, parseFolder(entry->second)).first->second;
  }

 private:
  const DirListing& listing_;
  std::unordered_map<std::string_view, ListedFolder> parsed_;  // keys view the listing's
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

std::vector<LocalTarget> localTargets(const store::PartTrees& pass, const store::PartTrees& all,
                                      const std::set<std::string>& roots, const DirListing* listing) {
  // Folders listed without any image, and without any NFO file; the keys view the listing's.
  std::unordered_set<std::string_view> noImages, noNfos;
  if (listing) {
    for (const auto& [dir, names] : *listing) {
      bool image = false, nfo = false;
      for (const std::string& name : names) {
        (LowerASCII(base::PathExt(name)) == ".nfo" ? nfo : image) = true;
      }
      if (!image) noImages.insert(dir);
      if (!nfo) noNfos.insert(dir);
    }
  }
  auto imagesIn = [&](std::string_view dir) { return !noImages.contains(dir); };
  auto nfosIn = [&](std::string_view dir) { return !noNfos.contains(dir); };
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
  // Every episode of a season names the same season and show searches: each is built once, the
  // first time, instead of once per episode and merged away.
  // Keyed by the item, season (0) or show (1), and the folders searched, which view the paths.
  std::set<std::tuple<int64_t, int, std::string_view, std::string_view>> built;
  auto firstTime = [&](int64_t itemID, int kind, std::string_view dir, std::string_view other) {
    return built.emplace(itemID, kind, dir, other).second;
  };

  TargetList out;
  out.reserve(pass.size() * 3);
  for (const auto& [path, t] : pass) {
    const std::string_view dir = parentOf(path);
    const bool imagesHere = imagesIn(dir), nfosHere = nfosIn(dir);
    std::string stem(StemOf(path));
    std::string low = imagesHere ? lower(stem) : "";
    if (t.MetadataType == "movie") {
      // A film alone in its own folder also owns the folder's plain names.
      bool own = !isRoot(dir) && exactly(itemsOf, dir, t.ItemID);
      LocalTarget poster = imageTarget(t.ItemID, t.ItemID, "poster", stem);
      LocalTarget backdrop = imageTarget(t.ItemID, t.ItemID, "backdrop", stem);
      LocalTarget nfo = nfoTarget(t.ItemID, t.ItemID, "movie", stem);
      if (imagesHere) {
        poster.searches.push_back(
            {std::string(dir), stemsOf(low, {"", "-poster"}, own ? Names(filmPosterNames) : noNames), {}});
        backdrop.searches.push_back({std::string(dir),
                                     stemsOf(low, {"-fanart", "-backdrop", "-background", "-art"},
                                             own ? Names(backdropNames) : noNames),
                                     {}});
      }
      if (nfosHere) {
        nfo.searches.push_back({std::string(dir), {}, own ? std::vector<std::string>{"movie.nfo", stem + ".nfo"}
                                                          : std::vector<std::string>{stem + ".nfo"}});
      }
      out.add(std::move(poster));
      out.add(std::move(backdrop));
      out.add(std::move(nfo));
      continue;
    }
    if (t.MetadataType != "episode") continue;

    const int64_t showID = t.GrandparentID, seasonID = t.ParentID;
    LocalTarget thumb = imageTarget(t.ItemID, showID, "thumb", stem);
    if (imagesHere) thumb.searches.push_back({std::string(dir), stemsOf(low, {"-thumb", ""}, noNames), {}});
    out.add(std::move(thumb));
    LocalTarget epNfo = nfoTarget(t.ItemID, showID, "episodedetails", stem);
    epNfo.episode = t.Idx.value_or(0);
    epNfo.isEp = true;
    if (nfosHere) epNfo.searches.push_back({std::string(dir), {}, {stem + ".nfo"}});
    out.add(std::move(epNfo));

    std::optional<std::string_view> seasonDir;
    if (t.ParentIdx) {
      SeasonFolder sf = ParseSeasonFolder(base::PathBase(dir));
      if (sf.ok && sf.season == *t.ParentIdx && !isRoot(dir) && exactly(seasonsOf, dir, seasonID)) seasonDir = dir;
    }
    std::optional<std::string_view> showDir;
    std::string_view showCandidate = seasonDir ? parentOf(*seasonDir) : dir;
    if (!isRoot(showCandidate) && exactly(showsOf, showCandidate, showID)) showDir = showCandidate;

    if (t.ParentIdx && seasonID > 0 && firstTime(seasonID, 0, seasonDir.value_or(""), showDir.value_or(""))) {
      std::string label = fmt::format("Season {}", *t.ParentIdx);
      LocalTarget poster = imageTarget(seasonID, showID, "poster", label);
      if (seasonDir && imagesIn(*seasonDir)) {
        poster.searches.push_back({std::string(*seasonDir), seasonPosterStemsInSeasonDir(*t.ParentIdx), {}});
      }
      if (showDir && imagesIn(*showDir)) {
        poster.searches.push_back({std::string(*showDir), seasonPosterStemsInShowDir(*t.ParentIdx), {}});
      }
      if (seasonDir || showDir) out.add(std::move(poster));
      if (seasonDir) {
        LocalTarget nfo = nfoTarget(seasonID, showID, "season", label);
        if (nfosIn(*seasonDir)) nfo.searches.push_back({std::string(*seasonDir), {}, {"season.nfo"}});
        out.add(std::move(nfo));
      }
    }
    if (showID > 0 && showDir && firstTime(showID, 1, *showDir, "")) {
      std::string show(*showDir);
      std::string label(base::PathBase(show));
      const bool showImages = imagesIn(show);
      LocalTarget poster = imageTarget(showID, showID, "poster", label);
      if (showImages) poster.searches.push_back({show, {"poster", "folder", "show", "cover", "default"}, {}});
      out.add(std::move(poster));
      LocalTarget backdrop = imageTarget(showID, showID, "backdrop", label);
      if (showImages) backdrop.searches.push_back({show, {"fanart", "backdrop", "background", "art"}, {}});
      out.add(std::move(backdrop));
      LocalTarget nfo = nfoTarget(showID, showID, "tvshow", label);
      if (nfosIn(show)) nfo.searches.push_back({show, {}, {"tvshow.nfo"}});
      out.add(std::move(nfo));
    }
  }
  return out.take();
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
      s.purgeImageCache(t.itemID);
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

Resolved resolveTarget(Core& s, const store::Library& library, const LocalTarget& t,
                       const store::LocalAsset* stored, ListedFolders& listing) {
  const bool nfo = t.kind == "nfo";
  const bool setting = nfo ? library.Settings.NfoEnabled() : library.Settings.LocalAssetsEnabled();
  const bool poster = t.kind == "poster";
  std::string found;
  bool allListed = true;
  if (setting) {
    for (const AssetSearch& search : t.searches) {
      const ListedFolder* folder = listing.find(search.dir);
      allListed = allListed && folder;
      if (found.empty() && folder) {
        found = nfo ? firstFile(*folder, search.dir, search.names) : bestImage(*folder, search.dir, search.stems);
      }
    }
  }

  if (found.empty()) {
    if (!stored) return {};
    if (!setting || allListed) return {LocalAssetOp{t, std::nullopt, std::nullopt, true}, false};
    // Its folder was not looked at in this pass: the row and its poster stand.
    return {std::nullopt, poster};
  }

  struct stat info;
  if (::stat(found.c_str(), &info) != 0) return {};
  const int64_t mtimeNs = int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  std::error_code ec;
  if (stored && stored->SourcePath == found && stored->SourceSize == int64_t(info.st_size) &&
      stored->SourceMtimeNs == mtimeNs && (nfo || std::filesystem::exists(assetPath(s, t.itemID, t.kind), ec))) {
    return {std::nullopt, poster};
  }

  LocalAssetOp op{t, store::LocalAsset{t.itemID, t.kind, found, int64_t(info.st_size), mtimeNs, std::nullopt},
                  std::nullopt, false};
  if (nfo) {
    auto bytes = base::ReadFileCapped(found, maxNfoBytes);
    if (!bytes) return {};
    auto parsed = parseNFO(*bytes, t.nfoWant, t.episode);
    if (!parsed) {
      s.logger().debug(fmt::format("Scanner: unreadable NFO '{}' — ignored: {}", found, parsed.error().message()));
      return {};
    }
    store::LocalFields fields = localFieldsOf(*parsed, t.isEp);
    op.reset = stored ? !fields.SameIDs(stored->Fields ? &*stored->Fields : nullptr) : !fields.ExternalIDs.empty();
    op.row->Fields = fields;
    op.fields = std::move(fields);
    return {std::move(op), false};
  }
  if (auto r = imaging::writeImageAtomic(found, assetPath(s, t.itemID, t.kind)); !r) {
    s.logger().debug(fmt::format("Scanner: local artwork '{}' unusable — ignored: {}", found, r.error().message()));
    return {};
  }
  s.purgeImageCache(t.itemID);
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
  std::vector<LocalTarget> targets;
  {
    std::optional<std::jthread> reader;
    if (!rows) reader.emplace([&] { read = st.LocalAssetsByLibrary(ctx, library.ID); });
    targets = localTargets(pass, all, roots, &listing);
  }
  if (!rows && !read) return base::Fail(read.error());
  const store::LocalAssetsByItem& stored = rows ? *rows : *read;
  const int64_t total = int64_t(targets.size());
  s.progress(library.ID, "assets", 0, total, "");

  ListedFolders folders(listing);
  std::vector<LocalAssetOp> ops;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (ctx.done()) return base::Fail(ctx.err());
    const LocalTarget& t = targets[i];
    const store::LocalAsset* row = nullptr;
    if (auto byItem = stored.find(t.itemID); byItem != stored.end()) {
      if (auto kind = byItem->second.find(t.kind); kind != byItem->second.end()) row = &kind->second;
    }
    Resolved r = resolveTarget(s, library, t, row, folders);
    if (r.localPoster) posters.insert(t.itemID);
    if (!r.op) continue;
    ops.push_back(std::move(*r.op));
    if (ops.back().row) s.progress(library.ID, "assets", int64_t(i) + 1, total, t.label);
  }

  for (std::size_t from = 0; from < ops.size(); from += opsPerTransaction) {
    if (ctx.done()) return base::Fail(ctx.err());
    auto tx = st.BeginWrite(ctx);
    if (!tx) return base::Fail(tx.error());
    for (std::size_t i = from; i < std::min(ops.size(), from + opsPerTransaction); ++i) {
      if (auto r = applyLocalAssetOp(s, st, ctx, *tx, ops[i]); !r) {
        (void)tx->rollback();
        return base::Fail(r.error().wrap(fmt::format("local asset {} for item {}", ops[i].target.kind,
                                                     ops[i].target.itemID)));
      }
    }
    if (auto r = tx->commit(); !r) return base::Fail(r.error());
  }

  stats.ItemsUpdate += int64_t(ops.size());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.logger().info(fmt::format("Scanner: local assets stage took {:.2f} sec — {} of {} items checked, {} changes", secs,
                              total, total, ops.size()));
  s.progress(library.ID, "assets", total, total, "");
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
