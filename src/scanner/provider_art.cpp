// Provider artwork: a movie's poster and backdrop through scratch files (placed only after the
// metadata is written), one image straight into an item's folder, and the purge of derived images.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/local_assets.h"

namespace orvo::scanner {

void Core::downloadArt(const base::Context& ctx, const std::string& folder, int64_t n, provider::Result& r) {
  auto fetch = [&](std::optional<provider::gen::Image>& image, std::string_view kind) {
    if (!image) return;
    if (auto d = deps.Matcher->Download(ctx, image->url, scratchPath(folder, n, kind)); !d) {
      mlog().debug(fmt::format("Matcher: {} download for item {} failed: {}", kind, n, d.error().message()));
      image.reset();
    }
  };
  fetch(r.Poster, "poster");
  fetch(r.Backdrop, "backdrop");
}

void Core::placeArt(const base::Context& ctx, const std::string& folder, int64_t n, int64_t targetID,
                    const provider::Result& r) {
  auto kinds = deps.Store.LocalAssetKindsOf(ctx, targetID);
  auto local = [&](const char* kind) { return kinds && kinds->contains(kind); };
  bool placed = false;
  auto place = [&](std::string_view kind) {
    std::string target = assetPath(*this, targetID, kind);
    if (!base::MakeDirs(base::PathDir(target), 0755)) return;
    if (::rename(scratchPath(folder, n, kind).c_str(), target.c_str()) == 0) placed = true;
  };
  if (r.Poster && !local("poster")) {
    // Cover art embedded in the file is the owner's choice too.
    auto embedded = deps.Store.ItemHasEmbeddedArt(ctx, targetID);
    if (embedded && !*embedded) place("poster");
  }
  if (r.Backdrop && !local("backdrop")) place("backdrop");
  discardScratch(folder, n);
  if (placed) purgeImageCache(targetID);
}

void Core::discardScratch(const std::string& folder, int64_t n) {
  std::error_code ignored;
  std::filesystem::remove(scratchPath(folder, n, "poster"), ignored);
  std::filesystem::remove(scratchPath(folder, n, "backdrop"), ignored);
}

void Core::purgeImageCache(int64_t itemID) const {
  std::error_code ec;
  std::string prefix = std::to_string(itemID) + "-";
  std::filesystem::directory_iterator it(base::JoinPath(deps.CacheDir, "images"), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with(prefix)) std::filesystem::remove(it->path(), ignored);
  }
}

void Core::fetchArt(const base::Context& ctx, int64_t itemID, std::string_view kind,
                    const std::optional<provider::gen::Image>& image) {
  if (!image || ctx.done()) return;
  if (auto kinds = deps.Store.LocalAssetKindsOf(ctx, itemID); kinds && kinds->contains(std::string(kind))) return;
  if (auto d = deps.Matcher->Download(ctx, image->url, assetPath(*this, itemID, kind)); !d) {
    mlog().debug(fmt::format("Matcher: {} download for item {} failed: {}", kind, itemID, d.error().message()));
    return;
  }
  mlog().verbose(fmt::format("Matcher: placed {} for item {}", kind, itemID));
  purgeImageCache(itemID);
}

}  // namespace orvo::scanner
