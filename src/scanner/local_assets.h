// Local artwork and NFO import: finds the posters, backdrops, thumbnails and NFO files kept
// beside the media, copies the images into each item's artwork folder as JPEG, writes the NFO
// fields onto the item, and keeps one provenance row per item and kind so that unchanged files
// are never copied or applied again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "scanner/core.h"
#include "scanner/nfo.h"
#include "scanner/walk.h"
#include "store/library.h"
#include "store/local_assets.h"
#include "store/store.h"

namespace orvo::scanner {

// One folder to search for a target: image stems (lower case, best first) or NFO file names.
struct AssetSearch {
  std::string dir;
  std::vector<std::string> stems;
  std::vector<std::string> names;
};

// One (item, kind) to resolve.
struct LocalTarget {
  int64_t itemID = 0;
  int64_t topID = 0;  // the film, or the show, whose match state a change resets
  std::string kind;   // "poster", "backdrop", "thumb" or "nfo"
  std::vector<AssetSearch> searches;
  std::string nfoWant;  // the root element an NFO must have
  int64_t episode = 0;  // the episode wanted from a multi-episode NFO; 0 for none
  bool isEp = false;    // an episode NFO
  std::string label;    // the progress text
};

// One change: a new or changed row (with an NFO's fields), or a removal when row is absent.
struct LocalAssetOp {
  LocalTarget target;
  std::optional<store::LocalAsset> row;
  std::optional<store::LocalFields> fields;
  bool reset = false;  // delete the match state of the target's top item
};

// Item ids that have a local poster (the frame-grab stage skips them).
using PosterSet = std::unordered_set<int64_t>;

// The "assets" stage of a scan. pass: the parts whose files this scan walked (path -> tree);
// all: every live part of the library; listing: the walk's folder listing; roots: the
// library's location roots (locationRoots); rows: the library's stored rows as they stand,
// when the caller has read them (else they are read here). Adds the number of changes to
// stats.ItemsUpdate and answers the items with a local poster. A store failure or
// cancellation ends it with the error; changes of earlier transactions stay.
base::Result<PosterSet> applyLocalAssets(Core& s, store::Store& st, const base::Context& ctx,
                                         const store::Library& library, const store::PartTrees& pass,
                                         const store::PartTrees& all, const DirListing& listing,
                                         const std::set<std::string>& roots, Stats& stats,
                                         const store::LocalAssetsByItem* rows = nullptr);

// The same work for one item's subtree on demand (item refresh, after a merge), reading the
// folders itself.
base::Result<void> refreshLocalAssets(Core& s, store::Store& st, const base::Context& ctx,
                                      const store::Library& library, int64_t itemID);

// The targets of this pass's parts in ascending path order, with folder roles judged over all
// live parts. With a listing, an image search in a folder it holds without any image, and an
// NFO search in one without any NFO file, are left out: they can find nothing, and the folder
// counts as looked at all the same.
std::vector<LocalTarget> localTargets(const store::PartTrees& pass, const store::PartTrees& all,
                                      const std::set<std::string>& roots, const DirListing* listing = nullptr);

// The best image in the folder's listing for the wanted stems; "" when none.
std::string findImage(const DirListing& listing, const std::string& dir, const std::vector<std::string>& stems);
// The first wanted name listed in the folder, ignoring case; "" when none.
std::string findFile(const DirListing& listing, const std::string& dir, const std::vector<std::string>& names);

// Season poster stems in a season's own folder and in its show's folder.
std::vector<std::string> seasonPosterStemsInSeasonDir(int64_t season);
std::vector<std::string> seasonPosterStemsInShowDir(int64_t season);

// The item's artwork file of a kind: assets/items/<item id>/<kind>.jpg.
std::string assetPath(const Core& s, int64_t itemID, std::string_view kind);
// Deletes the item's derived images ("<item id>-*" in the cache's images folder).
void purgeImageCache(const Core& s, int64_t itemID);

// The item fields an NFO sets; episode files set the air date, others the release date.
store::LocalFields localFieldsOf(const NFO& nfo, bool isEp);

// Applies one change inside the caller's write transaction.
base::Result<void> applyLocalAssetOp(Core& s, store::Store& st, const base::Context& ctx, db::Tx& tx,
                                     const LocalAssetOp& op);

// Whether a file name is an image or NFO file the import reads (never a hidden name).
bool isSidecarCandidate(std::string_view name);

// The library's location paths in cleaned form.
std::set<std::string> locationRoots(const store::Library& library);

}  // namespace orvo::scanner
