// The two cleanups of the data directory: old cached image renditions, and files left behind
// by items and parts that no longer exist.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"
#include "tasks/bodies.h"
#include "tasks/dir_entries.h"
#include "tasks/schedule.h"

namespace orvo::tasks {

namespace {

using namespace std::chrono_literals;

// Measured from the file's last write, not from when it was last served.
constexpr auto RenditionAge = std::chrono::hours(30 * 24);
// Leaves a scratch file alone while it was written within the last quarter of an hour.
constexpr auto ScratchAge = 15min;

constexpr std::string_view NothingToClean = "Nothing to clean";

// Strips leading digits from the caller's view and tells whether there were any, so
// isRenditionName can walk a name piece by piece.
bool digitsThen(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

// "<item id>-(poster|backdrop|thumb)-w<width>.jpg", with ".tmp" while being written.
bool isRenditionName(std::string_view s) {
  // "42-poster-w300.jpg" shrinks to "-poster-w300.jpg", then "300.jpg", then ".jpg", which is
  // accepted. Whatever fails a step is not a rendition, and runCleanImageCache leaves it in place.
  if (!digitsThen(s) || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  bool kind = false;
  for (std::string_view k : {"poster-w", "backdrop-w", "thumb-w"}) {
    if (s.starts_with(k)) {
      s.remove_prefix(k.size());
      // The loop must end here, since s has moved past the kind and the next prefix would be
      // tested against the width.
      kind = true;
      break;
    }
  }
  if (!kind || !digitsThen(s)) return false;
  return s == ".jpg" || s == ".jpg.tmp";
}

// A name that is a row id: a decimal integer above 0.
std::optional<int64_t> parseID(std::string_view name) {
  auto id = base::ParseDecimal(name);
  // Zero and negative numbers are refused, so a folder or file with such a name is never taken for
  // an orphan.
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// An id outside the set whose row is gone for sure; a failed check keeps the file.
bool orphaned(int64_t id, const store::IDSet& ids, const StillExists& exists) {
  // The set answers first and spares a query for each id it holds; only ids outside it cost a call
  // to exists.
  if (ids.contains(id)) return false;
  auto still = exists(id);
  // Both parts are needed: an error from exists is not an answer of "no", and treating it as one
  // would delete files of live rows.
  return still && !*still;
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Calls remove for each entry of dir in name order and counts the entries it removed; a folder
// that cannot be read removes nothing. Stops with the context's error once it ends.
template <class Remove>
base::Result<int> sweep(const base::Context& ctx, const std::string& dir, Remove remove) {
  auto entries = readDir(dir);
  // A missing folder is thus an ordinary case with nothing to remove, not an error of the task.
  if (!entries) return 0;
  int removed = 0;
  for (const auto& e : *entries) {
    // Checked before each entry, so a stop takes effect between removals; what was removed until
    // then stays removed.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (remove(e, dir + "/" + e.Name)) ++removed;
  }
  return removed;
}

// Removes a file last written at or before cutoffMs, adding its size once it is gone.
bool removeIfOlder(const std::string& path, int64_t cutoffMs, int64_t& bytes) {
  auto info = statPath(path);
  // A file written exactly at the cutoff goes. One that vanished meanwhile or cannot be unlinked
  // is neither counted nor added to bytes.
  if (!info || info->ModMs > cutoffMs || ::unlink(path.c_str()) != 0) return false;
  bytes += info->Size;
  return true;
}

}  // namespace

int64_t treeSize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  // Works through error codes instead of exceptions: a folder without permission is skipped, and
  // another iteration error ends the walk with the total so far.
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test lets a link to a folder through, to be
    // counted by its own size and not its target's.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (auto info = statPath(it->path().string())) total += info->Size;
  }
  return total;
}

base::Result<int> sweepIDDirs(const base::Context& ctx, const std::string& dir, const store::IDSet& ids,
                              const StillExists& exists, int64_t& bytes) {
  return sweep(ctx, dir, [&](const DirEntry& e, const std::string& path) {
    auto id = parseID(e.Name);
    // The cheap tests run first, so the store is asked only about real folders named by an id.
    if (!e.IsDir || !id || !orphaned(*id, ids, exists)) return false;
    // Measured before the removal, as nothing is left to measure afterwards.
    bytes += treeSize(path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
  });
}

base::Result<int> sweepIDFiles(const base::Context& ctx, const std::string& dir, const store::IDSet& ids,
                               const StillExists& exists, int64_t& bytes) {
  return sweep(ctx, dir, [&](const DirEntry& e, const std::string& path) {
    auto dash = e.Name.find('-');
    if (e.IsDir || dash == std::string::npos) return false;
    // "42-poster-w300.jpg" is cut at its first dash and belongs to id 42; a name without a dash is
    // left alone.
    auto id = parseID(std::string_view(e.Name).substr(0, dash));
    if (!id || !orphaned(*id, ids, exists)) return false;
    if (auto info = statPath(path)) bytes += info->Size;
    return ::unlink(path.c_str()) == 0;
  });
}

base::Result<int> sweepOldFiles(const base::Context& ctx, const std::string& dir, std::chrono::milliseconds age,
                                int64_t nowMs, int64_t& bytes) {
  return sweep(ctx, dir, [&](const DirEntry& e, const std::string& path) {
    // With an age of 15 minutes the cutoff is 900,000 ms before nowMs.
    return !e.IsDir && removeIfOlder(path, nowMs - age.count(), bytes);
  });
}

base::Result<Result> runCleanImageCache(const base::Context& ctx, const Env& env) {
  int64_t cutoff = env.Clock.NowMs() - std::chrono::milliseconds(RenditionAge).count();
  int64_t bytes = 0;
  auto count = sweep(ctx, env.CacheDir + "/images", [&](const DirEntry& e, const std::string& path) {
    // The name test keeps other files in the folder out of reach, however old they are.
    return !e.IsDir && isRenditionName(e.Name) && removeIfOlder(path, cutoff, bytes);
  });
  if (!count) return base::Fail(count.error());
  if (*count == 0) return Result{std::string(NothingToClean)};
  return Result{
      fmt::format("{} cached image{} removed · {} reclaimed", *count, *count == 1 ? "" : "s", fmtBytes(bytes))};
}

base::Result<Result> runCleanBundles(const base::Context& ctx, const Env& env) {
  // Both id sets are read before a file is touched, and an error ends the task: an empty set in
  // its place would send every file to the existence check.
  auto items = env.Store.AllItemIDs(ctx);
  if (!items) return base::Fail(items.error().Wrap("list items"));
  auto parts = env.Store.AllPartIDs(ctx);
  if (!parts) return base::Fail(parts.error().Wrap("list parts"));
  // These query the store at the moment of removal, which covers rows added since the sets were
  // read.
  StillExists itemExists = [&](int64_t id) { return env.Store.ItemRowExists(ctx, id); };
  StillExists partExists = [&](int64_t id) { return env.Store.PartExists(ctx, id); };
  const std::string& assets = env.AssetsDir;
  const std::string& cache = env.CacheDir;
  int64_t bytes = 0;
  int64_t nowMs = env.Clock.NowMs();
  // In sweep order: item folders, managed subtitles, renditions, cached subtitles, scratch
  // downloads, preview folders, chapter folders, fingerprints.
  std::array<base::Result<int>, 8> swept = {
      sweepIDDirs(ctx, assets + "/items", *items, itemExists, bytes),
      sweepIDDirs(ctx, assets + "/subtitles", *parts, partExists, bytes),
      sweepIDFiles(ctx, cache + "/images", *items, itemExists, bytes),
      sweepIDFiles(ctx, cache + "/subtitles", *parts, partExists, bytes),
      sweepOldFiles(ctx, cache + "/provider-dl", ScratchAge, nowMs, bytes),
      sweepIDDirs(ctx, assets + "/previews", *parts, partExists, bytes),
      sweepIDDirs(ctx, assets + "/chapters", *parts, partExists, bytes),
      sweepIDFiles(ctx, cache + "/fingerprints", *parts, partExists, bytes),
  };
  // A braced list is evaluated from left to right, so all eight sweeps have been called by now,
  // even if an early one failed. The first error becomes the result, though other sweeps may have
  // removed files.
  for (const auto& r : swept)
    if (!r) return base::Fail(r.error());
  // The index is the position in swept, so reordering the sweeps means changing the numbers below
  // as well.
  auto n = [&](int i) { return int64_t(*swept[i]); };
  std::vector<std::string> groups;
  auto add = [&](int64_t count, std::string_view one, std::string_view many) {
    if (count > 0) groups.push_back(plural(count, one, many));
  };
  add(n(0), "item bundle", "item bundles");
  add(n(2), "cached image", "cached images");
  // Managed and cached subtitles form one group: 2 folders and 3 files read "5 subtitle files".
  add(n(1) + n(3), "subtitle file", "subtitle files");
  add(n(4), "scratch download", "scratch downloads");
  add(n(5) + n(6), "analysis folder", "analysis folders");
  add(n(7), "fingerprint", "fingerprints");
  if (groups.empty()) return Result{std::string(NothingToClean)};
  std::string list;
  for (const auto& g : groups) list += (list.empty() ? "" : ", ") + g;
  return Result{fmt::format("{} removed · {} reclaimed", list, fmtBytes(bytes))};
}

}  // namespace orvo::tasks
