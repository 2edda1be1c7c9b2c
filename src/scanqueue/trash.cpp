// The trash: emptied after each scan (unless a location was unreachable) and on request, with
// the artwork and cached images of every removed item.
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "base/paths.h"
#include "prefs/keys.h"
#include "scanqueue/queue.h"
#include "store/prefs.h"
#include "store/store.h"

namespace orvo::scanqueue {

void Queue::sweepTrash(const base::Context& ctx, const store::Library& library, const scanner::Stats& stats) {
  // Files on an unreachable location can look deleted although they still exist, and a sweep
  // cannot be undone.
  if (stats.LocationsMissing > 0) {
    d_.Log.Info(fmt::format("Skipping the trash sweep for library {} — {} location(s) unreachable", library.ID,
                            stats.LocationsMissing));
    return;
  }
  if (!store::StorePrefs(*d_.Store).Get(ctx, prefs::kEmptyTrashAfterScan)) return;
  // A failure is only logged, so the scan still counts as finished.
  auto n = EmptyTrash(ctx, library.ID);
  if (!n) {
    d_.Log.Warn(fmt::format("Emptying trash for library {} failed: {}", library.ID, n.error().Message()));
  } else if (*n > 0) {
    d_.Log.Info(fmt::format("Emptied trash for library {} — {} items permanently removed", library.ID, *n));
  }
}

base::Result<int64_t> Queue::EmptyTrash(const base::Context& ctx, int64_t libraryID) {
  auto ids = d_.Store->EmptyTrash(ctx, libraryID);
  if (!ids) return base::Fail(ids.error());
  // The store removes the items first and answers their IDs, so files are deleted only for items
  // that are gone from it. The count is of items, whether or not their files could be removed.
  for (int64_t id : *ids) {
    d_.Log.Debug(fmt::format("Permanently removing item {} and its artwork", id));
    RemoveItemAssets(id);
  }
  return int64_t(ids->size());
}

void Queue::RemoveItemAssets(int64_t itemID) const {
  namespace fs = std::filesystem;
  // Best effort: errors are not reported, and a missing images folder just skips the loop.
  std::error_code ec;
  fs::remove_all(base::JoinPath(base::JoinPath(d_.AssetsDir, "items"), std::to_string(itemID)), ec);
  // Resized copies are named "<item>-<size>...".
  std::string prefix = std::to_string(itemID) + "-";
  fs::path images = base::JoinPath(d_.CacheDir, "images");
  for (fs::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so one file that cannot be removed does not end the walk. The dash in
    // the prefix makes item 12 match "12-300" but not "123-300".
    std::error_code ignored;
    if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ignored);
  }
}

}  // namespace orvo::scanqueue
