#include "scanner/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/library_file.h"
#include "base/link_rule.h"
#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/extensions.h"
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

// A folder's descriptor, closed when it goes.
class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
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
  uint32_t nameAt = 0;  // into the folder's names
  uint32_t nameSize = 0;
  unsigned char type = DT_UNKNOWN;
  FileKind kind = FileKind::Other;  // of a file that is not hidden
  // A video's status, taken while its folder is open: a link to a file is measured by its
  // target, so the content hash reads the real size. Anything but a regular file (a link to a
  // folder, a pipe) is not a video.
  bool regular = false;
  bool link = false;  // a symbolic link, whatever it leads to
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0, ino = 0;
};

// A folder already listed, whose entries the walk is still visiting; one per level of the
// current path, so the walk keeps no folder open while it descends.
struct Frame {
  std::string dir;
  int depth = 0;               // folder levels below the location
  std::string names;           // every entry's name, one after another
  std::vector<Entry> entries;  // lexical order
  std::size_t next = 0;

  std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.nameAt, e.nameSize); }
};

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// One location's walk: visits folders depth first, entries in lexical order of their names.
class Walker {
 public:
  Walker(Core& s, const base::Context& ctx, int64_t libraryID, std::string_view location, WalkResult& out)
      : s_(s),
        ctx_(ctx),
        libraryID_(libraryID),
        log_(s.Logger()),
        out_(out),
        location_(location),
        cleanLocation_(base::CleanPath(location)),
        trusted_{cleanLocation_} {
    if (location_.size() > 1 && location_.back() == '/') location_.remove_suffix(1);
    verbose_ = log_.Enabled(base::level::Verbose);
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
      const std::string_view name = top.name(e);
      if (ctx_.Done()) return std::unexpected(ctx_.Err());
      if (e.type != DT_DIR) {
        file(top.dir, name, e);
        continue;
      }
      std::string path = pathOf(top.dir, name);
      if (name.front() == '.' || name.front() == '@') {
        if (verbose_) log_.Verbose(fmt::format("Scanner: skipping hidden folder '{}'", path));
        continue;
      }
      // A tree nested deeper than any library needs is left out, so that no folder structure
      // makes the walk unbounded.
      if (top.depth >= maxWalkDepth) {
        log_.Warn(fmt::format("Scanner: not walking into '{}': folders nest deeper than {} levels below the location",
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
    if (ctx_.Done()) return std::unexpected(ctx_.Err());
    out_.listing.try_emplace(dir);
    if (verbose_) log_.Verbose(fmt::format("Scanner: walked folder '{}'", dir));

    FolderFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      log_.Warn(fmt::format("Scanner: walk error under '{}': open {}: {}", dir, dir, base::ErrnoText(errno)));
      return {};
    }
    Frame f{dir, depth, {}, {}, 0};
    // Read in batches into one buffer kept for the whole walk; an error part way keeps what
    // was read, as a listing cut short would.
    for (;;) {
      ssize_t got = ::getdents64(fd.get(), buffer_.data(), buffer_.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += e->d_reclen;
        add(fd.get(), f, e->d_name, e->d_type);
      }
    }
    std::sort(f.entries.begin(), f.entries.end(),
              [&f](const Entry& a, const Entry& b) { return f.name(a) < f.name(b); });
    stack.push_back(std::move(f));
    return {};
  }

  // Adds one listed entry to the frame, with a video's status taken beside its folder.
  void add(int dfd, Frame& f, const char* cname, unsigned char type) {
    std::string_view name = cname;
    if (name == "." || name == "..") return;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    Entry& entry = f.entries.emplace_back(Entry{uint32_t(f.names.size()), uint32_t(name.size()), type});
    f.names.append(name);
    if (type == DT_DIR || name.front() == '.') return;
    entry.kind = KindOf(name);
    entry.link = type == DT_LNK;
    if (entry.kind != FileKind::Video) return;
    struct stat st;
    int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dfd, cname, &st, flags) == 0 && S_ISREG(st.st_mode)) {
      entry.regular = true;
      entry.size = static_cast<int64_t>(st.st_size);
      entry.mtimeNs = MtimeNs(st);
      entry.dev = uint64_t(st.st_dev);
      entry.ino = uint64_t(st.st_ino);
    }
  }

  static std::string pathOf(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    if (dir != "/") path += dir;
    return path.append("/").append(name);
  }

  void file(const std::string& dir, std::string_view name, const Entry& e) {
    if (name.front() == '.') return;
    ++out_.filesChecked;
    s_.ReportProgress(libraryID_, "walking", out_.filesChecked, 0, "");
    // Whoever can write into a library can link to any file the server may read: a link into
    // the data directory (its keys, secrets and databases), symbolic or hard, is never catalogued.
    if (e.kind != FileKind::Other) {
      std::string path = pathOf(dir, name);
      if ((e.link && base::ResolvesIntoDataDir(path, s_.kept.DataDir())) ||
          (e.regular && s_.kept.Holds(e.dev, e.ino))) {
        log_.Warn(fmt::format("Scanner: not cataloguing '{}' — it is a link into the data directory", path));
        return;
      }
      // Nor a link whose maker could not read what it leads to; every opener judges it again.
      if (e.link && !followedLink(path)) return;
    }
    switch (e.kind) {
      case FileKind::Subtitle: out_.sidecars.push_back(pathOf(dir, name)); return;
      case FileKind::ImageOrNfo: out_.listing[dir].emplace_back(name); return;
      case FileKind::Video: break;
      case FileKind::Other: return;
    }
    if (!e.regular) return;
    FoundFile f{pathOf(dir, name), "", "", e.size, e.mtimeNs, e.dev, e.ino};
    if (!isLocation(dir)) {
      f.parentDir = std::string(base::PathBase(dir));
      std::string above = base::PathDir(dir);
      if (!isLocation(above)) f.grandparentDir = std::string(base::PathBase(above));
    }
    out_.seen.insert(f.path);
    out_.found.push_back(std::move(f));
  }

  bool isLocation(std::string_view dir) const { return dir == location_ || dir == cleanLocation_; }

  // Whether the links on the way to path keep the link rule; one WARN for a link that does not.
  // A link that leads nowhere is left to the checks that follow.
  bool followedLink(const std::string& path) const {
    auto kept = base::CheckLinkRule(path, trusted_);
    if (kept || !kept.error().Is(base::ErrLinkNotFollowed)) return true;
    log_.Warn(fmt::format("Scanner: not cataloguing '{}' — {}", path, kept.error().Message()));
    return false;
  }

  Core& s_;
  const base::Context& ctx_;
  int64_t libraryID_;
  base::Logger log_;
  WalkResult& out_;
  std::string_view location_;  // as stored, one trailing "/" removed
  std::string cleanLocation_;
  std::vector<std::string> trusted_;  // the location, below which links are judged
  bool verbose_ = false;
  std::vector<char> buffer_ = std::vector<char>(32 * 1024);  // one batch of a folder's entries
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

base::Result<WalkResult> Core::Walk(const base::Context& ctx, int64_t libraryID,
                                    const std::vector<std::string>& locations, std::string_view subtree, Stats& stats) {
  auto started = std::chrono::steady_clock::now();
  base::Logger log = Logger();
  WalkResult out;
  ReportProgress(libraryID, "walking", 0, 0, "");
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
      log.Warn(fmt::format("Scanner: library location '{}' is unreachable — skipping it: {}", *root, why));
      ++stats.LocationsMissing;
      continue;
    }
    // A subtree reached through a link below the location is walked only when that link keeps
    // the link rule, as everything found in it will be opened.
    if (auto kept = base::CheckLinkRule(*root, {location}); !kept && kept.error().Is(base::ErrLinkNotFollowed)) {
      log.Warn(fmt::format("Scanner: not walking '{}' — {}", *root, kept.error().Message()));
      continue;
    }
    log.Debug(fmt::format("Scanner: walking '{}'", *root));
    Walker w(*this, ctx, libraryID, location, out);
    if (auto r = w.walk(base::CleanPath(*root)); !r) return std::unexpected(r.error());
  }
  stats.FilesSeen = static_cast<int64_t>(out.found.size());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log.Info(fmt::format(
      "Scanner: walk stage took {:.2f} sec — {} video files, {} subtitle sidecars, {} files checked, {} locations ({} "
      "unreachable)",
      secs, out.found.size(), out.sidecars.size(), out.filesChecked, locations.size(), stats.LocationsMissing));
  return out;
}

}  // namespace orvo::scanner
