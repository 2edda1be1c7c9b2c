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
#include "scanner/core.h"
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// What a file is to the walk, told by its extension.
enum class FileKind { Other, Subtitle, ImageOrNfo, Video };

FileKind KindOf(std::string_view name) {
  std::string ext = LowerASCII(base::PathExt(name));
  if (!SubtitleCodec(ext).empty()) return FileKind::Subtitle;
  if (IsImageOrNfoExt(ext)) return FileKind::ImageOrNfo;
  if (IsVideoExt(ext)) return FileKind::Video;
  return FileKind::Other;
}

struct Entry {
  std::string name;
  unsigned char type;
  FileKind kind = FileKind::Other;  // of a file that is not hidden
  // A video's status, taken while its folder is open: a link to a file is measured by its
  // target, so the content hash reads the real size. Anything but a regular file (a link to a
  // folder, a pipe) is not a video.
  bool regular = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// A folder already listed, whose entries the walk is still visiting; one per level of the
// current path, so the walk keeps no folder open while it descends.
struct Frame {
  std::string dir;
  int depth = 0;  // folder levels below the location
  std::vector<Entry> entries;  // lexical order
  std::size_t next = 0;
};

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// One location's walk: visits folders depth first, entries in lexical order of their names.
class Walker {
 public:
  Walker(Core& s, const base::Context& ctx, int64_t libraryID, std::string_view location, WalkResult& out)
      : s_(s), ctx_(ctx), libraryID_(libraryID), log_(s.logger()), out_(out),
        location_(location), cleanLocation_(base::CleanPath(location)) {
    if (location_.size() > 1 && location_.back() == '/') location_.remove_suffix(1);
    verbose_ = log_.enabled(base::level::Verbose);
  }

  // Visits the folder root (already known to be one, at or below the location) and everything
  // below it, down to maxWalkDepth levels below the location.
  base::Result<void> walk(const std::string& root) {
    std::optional<std::string> rel = base::RelPath(cleanLocation_, root);
    int rootDepth = !rel || *rel == "." ? 0 : static_cast<int>(std::count(rel->begin(), rel->end(), '/')) + 1;
    std::vector<Frame> stack;
    if (auto r = enter(stack, root, rootDepth); !r) return r;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Entry& e = top.entries[top.next++];
      if (ctx_.done()) return std::unexpected(ctx_.err());
      if (e.type != DT_DIR) {
        file(top.dir, e);
        continue;
      }
      std::string path = pathOf(top.dir, e.name);
      if (e.name.front() == '.' || e.name.front() == '@') {
        if (verbose_) log_.verbose(fmt::format("Scanner: skipping hidden folder '{}'", path));
        continue;
      }
      // A tree nested deeper than any library needs is left out, so that no folder structure
      // makes the walk unbounded.
      if (top.depth >= maxWalkDepth) {
        log_.warn(fmt::format("Scanner: not walking into '{}': folders nest deeper than {} levels below the location",
                              path, maxWalkDepth));
        continue;
      }
      if (auto r = enter(stack, path, top.depth + 1); !r) return r;
    }
    return {};
  }

 private:
  // Lists the folder dir in lexical order and pushes it onto the stack; the folder is closed
  // again before any entry is visited. One that cannot be listed is left out with everything
  // below it.
  base::Result<void> enter(std::vector<Frame>& stack, const std::string& dir, int depth) {
    if (ctx_.done()) return std::unexpected(ctx_.err());
    out_.listing.try_emplace(dir);
    if (verbose_) log_.verbose(fmt::format("Scanner: walked folder '{}'", dir));

    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> d(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!d) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      log_.warn(fmt::format("Scanner: walk error under '{}': open {}: {}", dir, dir, base::ErrnoText(err)));
      return {};
    }
    Frame f{dir, depth, {}, 0};
    int dfd = ::dirfd(d.get());
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
      }
      Entry& entry = f.entries.emplace_back(Entry{std::string(name), type});
      if (type == DT_DIR || name.front() == '.') continue;
      entry.kind = KindOf(name);
      if (entry.kind != FileKind::Video) continue;
      struct stat st;
      int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
      if (::fstatat(dfd, e->d_name, &st, flags) == 0 && S_ISREG(st.st_mode)) {
        entry.regular = true;
        entry.size = static_cast<int64_t>(st.st_size);
        entry.mtimeNs = MtimeNs(st);
      }
    }
    std::sort(f.entries.begin(), f.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    stack.push_back(std::move(f));
    return {};
  }

  static std::string pathOf(const std::string& dir, const std::string& name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    if (dir != "/") path += dir;
    return path.append("/").append(name);
  }

  void file(const std::string& dir, const Entry& e) {
    if (e.name.front() == '.') return;
    ++out_.filesChecked;
    s_.progress(libraryID_, "walking", out_.filesChecked, 0, "");
    switch (e.kind) {
      case FileKind::Subtitle:
        out_.sidecars.push_back(pathOf(dir, e.name));
        return;
      case FileKind::ImageOrNfo:
        out_.listing[dir].push_back(e.name);
        return;
      case FileKind::Video:
        break;
      case FileKind::Other:
        return;
    }
    if (!e.regular) return;
    FoundFile f{pathOf(dir, e.name), "", "", e.size, e.mtimeNs};
    if (!IsLocation(dir)) {
      f.parentDir = std::string(base::PathBase(dir));
      std::string above = base::PathDir(dir);
      if (!IsLocation(above)) f.grandparentDir = std::string(base::PathBase(above));
    }
    out_.seen.insert(f.path);
    out_.found.push_back(std::move(f));
  }

  bool IsLocation(std::string_view dir) const { return dir == location_ || dir == cleanLocation_; }

  Core& s_;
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

base::Result<WalkResult> Core::walk(const base::Context& ctx, int64_t libraryID,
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
    if (auto r = w.walk(base::CleanPath(*root)); !r) return std::unexpected(r.error());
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
