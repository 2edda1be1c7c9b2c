// Provider artwork: a movie's poster and backdrop through scratch files (placed only after the
// metadata is written), and one image straight into an item's folder.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/local_assets.h"
#include "scanner/metadata.h"

namespace orvo::scanner {

// Fetches into scratch files so that the item's own artwork stays untouched until the metadata is
// stored. n only names the scratch files.
void Metadata::downloadArt(const base::Context& ctx, const std::string& folder, int64_t n, provider::Result& r) {
  auto fetch = [&](std::optional<provider::gen::Image>& image, std::string_view kind) {
    if (!image) return;
    if (auto d = deps_.Matcher->Download(ctx, image->url, scratchPath(folder, n, kind)); !d) {
      mlog().Debug(fmt::format("Matcher: {} download for item {} failed: {}", kind, n, d.error().Message()));
      // A failed download clears the image, so from here on a set image means that its scratch
      // file is there. placeArt relies on this.
      image.reset();
    }
  };
  fetch(r.Poster, "poster");
  fetch(r.Backdrop, "backdrop");
}

// Moves the scratch files of n into the folder of targetID, which may be another item. Kinds that
// the target has as a local asset are not replaced.
void Metadata::placeArt(const base::Context& ctx, const std::string& folder, int64_t n, int64_t targetID,
                        const provider::Result& r) {
  auto kinds = Store().LocalAssetKindsOf(ctx, targetID);
  auto local = [&](const char* kind) { return kinds && kinds->contains(kind); };
  bool placed = false;
  auto place = [&](std::string_view kind) {
    std::string target = assetPath(scan_, targetID, kind);
    if (!base::MakeDirs(base::PathDir(target), base::PrivateDirMode)) return;
    // A rename puts the finished file in place in one step, replacing an older one, but works only
    // within one file system. Only a successful move counts as placed.
    if (::rename(scratchPath(folder, n, kind).c_str(), target.c_str()) == 0) placed = true;
  };
  if (r.Poster && !local("poster")) {
    // Cover art embedded in the file is the owner's choice too.
    auto embedded = Store().ItemHasEmbeddedArt(ctx, targetID);
    // Only a successful lookup that finds no embedded art lets the poster through.
    if (embedded && !*embedded) place("poster");
  }
  if (r.Backdrop && !local("backdrop")) place("backdrop");
  // Comes after the moves and clears what was not placed; a moved file is no longer there to
  // remove.
  discardScratch(folder, n);
  if (placed) purgeImageCache(scan_, targetID);
}

void Metadata::discardScratch(const std::string& folder, int64_t n) {
  // Errors are dropped on purpose: a missing scratch file is an ordinary case here.
  std::error_code ignored;
  std::filesystem::remove(scratchPath(folder, n, "poster"), ignored);
  std::filesystem::remove(scratchPath(folder, n, "backdrop"), ignored);
}

// Downloads straight to the item's final path, without scratch files. A local asset of that kind
// is checked first, so the download cannot replace it.
void Metadata::fetchArt(const base::Context& ctx, int64_t itemID, std::string_view kind,
                        const std::optional<provider::gen::Image>& image) {
  if (!image || ctx.Done()) return;
  if (auto kinds = Store().LocalAssetKindsOf(ctx, itemID); kinds && kinds->contains(std::string(kind))) return;
  if (auto d = deps_.Matcher->Download(ctx, image->url, assetPath(scan_, itemID, kind)); !d) {
    mlog().Debug(fmt::format("Matcher: {} download for item {} failed: {}", kind, itemID, d.error().Message()));
    return;
  }
  mlog().Verbose(fmt::format("Matcher: placed {} for item {}", kind, itemID));
  // Reached only after a successful download; a failed one leaves the image cache as it is.
  purgeImageCache(scan_, itemID);
}

}  // namespace orvo::scanner
