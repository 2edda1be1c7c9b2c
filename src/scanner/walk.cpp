#include "scanner/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "scanner/extensions.h"
#include "scanner/scanner.h"
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;
};

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// One location's walk: visits folders depth first, entries in lexical order of their names.
class Walker {
 public:
  Walker(Scanner& s, const base::Context& ctx, int64_t libraryID, std::string_view location, WalkResult& out)
      : s_(s), ctx_(ctx), libraryID_(libraryID), log_(s.logger()), out_(out),
        location_(location), cleanLocation_(base::CleanPath(location)) {
    if (location_.size() > 1 && location_.back() == '/') location_.remove_suffix(1);
    verbose_ = log_.enabled(base::level::Verbose);
  }

  // Visits the folder dir (already known to be one) and everything below it; the folder is
  // opened as name relative to the open folder parentFd, which spares the kernel a lookup of the
  // whole path.
  base::Result<void> folder(const std::string& dir, int parentFd = AT_FDCWD, const char* name = nullptr) {
    if (ctx_.done()) return std::unexpected(ctx_.err());
    out_.listing.try_emplace(dir);
    if (verbose_) log_.verbose(fmt::format("Scanner: walked folder '{}'", dir));

    int fd = ::openat(parentFd, name ? name : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> d(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!d) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      log_.warn(fmt::format("Scanner: walk error under '{}': open {}: {}", dir, dir, base::ErrnoText(err)));
      return {};
    }
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    int dfd = ::dirfd(d.get());
    for (Entry& e : entries) {
      std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      if (ctx_.done()) return std::unexpected(ctx_.err());
      if (e.type == DT_DIR) {
        if (e.name.front() == '.' || e.name.front() == '@') {
          if (verbose_) log_.verbose(fmt::format("Scanner: skipping hidden folder '{}'", path));
          continue;
        }
        if (auto r = folder(path, dfd, e.name.c_str()); !r) return r;
        continue;
      }
      file(dfd, dir, e, path);
    }
    return {};
  }

 private:
  void file(int dfd, const std::string& dir, const Entry& e, const std::string& path) {
    if (e.name.front() == '.') return;
    ++out_.filesChecked;
    s_.progress(libraryID_, "walking", out_.filesChecked, 0, "");
    std::string ext = LowerASCII(base::PathExt(e.name));
    if (!SubtitleCodec(ext).empty()) {
      out_.sidecars.push_back(path);
    } else if (IsImageOrNfoExt(ext)) {
      out_.listing[dir].push_back(e.name);
    } else if (IsVideoExt(ext)) {
      // A link to a file is measured by its target, so the content hash reads the real size;
      // anything but a regular file (a link to a folder, a pipe) is not a video.
      struct stat st;
      int flags = e.type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
      if (::fstatat(dfd, e.name.c_str(), &st, flags) != 0 || !S_ISREG(st.st_mode)) return;
      foundFile f{path, "", "", static_cast<int64_t>(st.st_size), MtimeNs(st)};
      if (!IsLocation(dir)) {
        f.parentDir = std::string(base::PathBase(dir));
        std::string above = base::PathDir(dir);
        if (!IsLocation(above)) f.grandparentDir = std::string(base::PathBase(above));
      }
      out_.seen.insert(path);
      out_.found.push_back(std::move(f));
    }
  }

  bool IsLocation(std::string_view dir) const { return dir == location_ || dir == cleanLocation_; }

  Scanner& s_;
  const base::Context& ctx_;
  int64_t libraryID_;
  base::Logger log_;
  WalkResult& out_;
  std::string_view location_;  // as stored, one trailing "/" removed
  std::string cleanLocation_;
  bool verbose_ = false;
};

// The walk root of a location: the location itself in a full scan, the subtree when the
// location holds it, else none.
std::optional<std::string> RootOf(std::string_view location, std::string_view subtree) {
  if (subtree.empty()) return std::string(location);
  std::string_view loc = location;
  if (loc.ends_with('/')) loc.remove_suffix(1);
  if (subtree == location || (subtree.starts_with(loc) && subtree.size() > loc.size() && subtree[loc.size()] == '/')) {
    return std::string(subtree);
  }
  return std::nullopt;
}

}  // namespace

base::Result<WalkResult> Scanner::walk(const base::Context& ctx, int64_t libraryID,
                                       const std::vector<std::string>& locations, std::string_view subtree,
                                       Stats& stats) {
  auto started = std::chrono::steady_clock::now();
  base::Logger log = logger();
  WalkResult out;
  progress(libraryID, "walking", 0, 0, "");
  for (const std::string& location : locations) {
    std::optional<std::string> root = RootOf(location, subtree);
    if (!root) continue;
    struct stat st;
    std::string why;
    if (::stat(root->c_str(), &st) != 0) {
      why = fmt::format("stat {}: {}", *root, base::ErrnoText(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      why = "not a folder";
    }
    if (!why.empty()) {
      log.warn(fmt::format("Scanner: library location '{}' is unreachable — skipping it: {}", *root, why));
      ++stats.LocationsMissing;
      continue;
    }
    log.debug(fmt::format("Scanner: walking '{}'", *root));
    Walker w(*this, ctx, libraryID, location, out);
    if (auto r = w.folder(base::CleanPath(*root)); !r) return std::unexpected(r.error());
  }
  stats.FilesSeen = static_cast<int64_t>(out.found.size());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.info(fmt::format(
      "Scanner: walk stage took {:.2f} sec — {} video files, {} subtitle sidecars, {} files checked, {} locations ({} "
      "unreachable)",
      secs, out.found.size(), out.sidecars.size(), out.filesChecked, locations.size(), stats.LocationsMissing));
  return out;
}

}  // namespace orvo::scanner
