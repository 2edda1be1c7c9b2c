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

std::string skippedFolderLinkText(std::string_view path) {
  return fmt::format("Scanner: skipping folder link '{}' — links to folders below a library location are not followed",
                     path);
}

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
  // Whether the entry is a regular file, the only kind the walk records as a film or a sidecar,
  // and a video's status. Taken while its folder is open; a link's when it is visited, from what
  // it leads to, so the content hash reads the real size.
  bool regular = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0, ino = 0;
};

// A folder already listed, whose entries the walk is still visiting; one per level of the
// current path. The walk holds its descriptor and enters the folders in it through that
// descriptor, never by path, so a folder swapped for a link after the listing is not entered.
struct Frame {
  std::string dir;
  base::Fd fd;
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
        dataDir_(s.kept.ResolvedDataDir()) {
    if (location_.size() > 1 && location_.back() == '/') location_.remove_suffix(1);
    verbose_ = log_.Enabled(base::level::Verbose);
  }

  // Visits the folder root (at or below the location, reached as at) and everything below it,
  // down to maxWalkDepth levels below the location.
  base::Result<void> walk(const std::string& root, int at) {
    std::optional<std::string> rel = base::RelPath(cleanLocation_, root);
    int rootDepth = !rel || *rel == "." ? 0 : static_cast<int>(std::count(rel->begin(), rel->end(), '/')) + 1;
    std::vector<Frame> stack;
    base::Fd fd(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto r = enter(stack, root, std::move(fd), errno, rootDepth); !r) return r;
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
        file(top, name, e);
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
      base::Fd child(::openat(top.fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (auto r = enter(stack, path, std::move(child), errno, top.depth + 1); !r) return r;
    }
    return {};
  }

 private:
  // Lists the folder dir, opened as fd (openErr: why it could not be), in lexical order and
  // pushes it onto the stack. One that cannot be listed is left out with everything below it.
  base::Result<void> enter(std::vector<Frame>& stack, const std::string& dir, base::Fd fd, int openErr, int depth) {
    if (ctx_.Done()) return std::unexpected(ctx_.Err());
    out_.listing.try_emplace(dir);
    if (verbose_) log_.Verbose(fmt::format("Scanner: walked folder '{}'", dir));
    if (fd < 0) {
      log_.Warn(fmt::format("Scanner: walk error under '{}': open {}: {}", dir, dir, base::ErrnoText(openErr)));
      return {};
    }
    Frame f{dir, std::move(fd), depth, {}, {}, 0};
    // Read in batches into one buffer kept for the whole walk; an error part way keeps what
    // was read, as a listing cut short would.
    for (;;) {
      ssize_t got = ::getdents64(f.fd, buffer_.data(), buffer_.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.data() + at);
        at += e->d_reclen;
        add(f, e->d_name, e->d_type);
      }
    }
    std::sort(f.entries.begin(), f.entries.end(),
              [&f](const Entry& a, const Entry& b) { return f.name(a) < f.name(b); });
    stack.push_back(std::move(f));
    return {};
  }

  // Adds one listed entry to the frame, with a file's kind and a video's status taken beside
  // its folder.
  void add(Frame& f, const char* cname, unsigned char type) {
    std::string_view name = cname;
    if (name == "." || name == "..") return;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(f.fd, cname, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    Entry& entry = f.entries.emplace_back(Entry{uint32_t(f.names.size()), uint32_t(name.size()), type});
    f.names.append(name);
    if (type == DT_DIR || name.front() == '.') return;
    entry.kind = KindOf(name);
    if (type == DT_LNK) return;  // measured by what it leads to when it is visited
    if (entry.kind != FileKind::Video) {
      entry.regular = type == DT_REG;
      return;
    }
    struct stat st;
    if (::fstatat(f.fd, cname, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) measure(entry, st);
  }

  static void measure(Entry& e, const struct stat& st) {
    e.regular = true;
    e.size = static_cast<int64_t>(st.st_size);
    e.mtimeNs = MtimeNs(st);
    e.dev = uint64_t(st.st_dev);
    e.ino = uint64_t(st.st_ino);
  }

  static std::string pathOf(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    if (dir != "/") path += dir;
    return path.append("/").append(name);
  }

  void file(const Frame& dir, std::string_view name, Entry e) {
    if (name.front() == '.') return;
    ++out_.filesChecked;
    s_.ReportProgress(libraryID_, "walking", out_.filesChecked, 0, "");
    if (e.type == DT_LNK && !throughLink(dir, name, e)) return;
    if (e.kind == FileKind::Other) return;
    // A pipe, a device or a link that leads nowhere is no film and no sidecar: it could only
    // be listed and then fail to open.
    if (e.kind != FileKind::ImageOrNfo && !e.regular) return;
    // Whoever can write into a library can link to any file the server may read: a hard link to
    // a file the server keeps in its data directory (its keys, secrets and databases) is never
    // catalogued.
    if (e.type != DT_LNK && e.kind == FileKind::Video && s_.kept.Holds(e.dev, e.ino)) {
      notInDataDir(pathOf(dir.dir, name));
      return;
    }
    switch (e.kind) {
      case FileKind::Subtitle: out_.sidecars.push_back(pathOf(dir.dir, name)); return;
      case FileKind::ImageOrNfo: out_.listing[dir.dir].emplace_back(name); return;
      case FileKind::Video: break;
      case FileKind::Other: return;
    }
    FoundFile f{pathOf(dir.dir, name), "", "", e.size, e.mtimeNs, e.dev, e.ino};
    if (!isLocation(dir.dir)) {
      f.parentDir = std::string(base::PathBase(dir.dir));
      std::string above = base::PathDir(dir.dir);
      if (!isLocation(above)) f.grandparentDir = std::string(base::PathBase(above));
    }
    out_.seen.insert(f.path);
    out_.found.push_back(std::move(f));
  }

  // Follows the link name in dir under the link rule from dir's own descriptor (the folders
  // above it were entered without following any link) and measures e by the regular file it
  // leads to; false when it is not to be recorded: a link to a folder (logged at INFO) and, with
  // a WARN, one the rule does not follow or one into the data directory.
  bool throughLink(const Frame& dir, std::string_view name, Entry& e) const {
    const std::string path = pathOf(dir.dir, name);
    struct stat st {};
    // A link by a name no film has (a film folder's, mostly) is looked at only to tell a folder:
    // what it leads to is recorded in no case.
    if (e.kind == FileKind::Other) {
      if (::fstatat(dir.fd, std::string(name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) skippedFolderLink(path);
      return false;
    }
    auto reached = base::ReachBeneath(dir.fd, dir.dir, name, base::LinkPolicy::OwnerMatch);
    if (!reached) {
      // What a link the rule does not follow leads to is looked at only to tell a folder.
      if (::fstatat(dir.fd, std::string(name).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        skippedFolderLink(path);
        return false;
      }
      if (!reached.error().Is(base::ErrLinkNotFollowed)) return true;  // leads nowhere
      if (base::ResolvesIntoDataDir(path, s_.kept.DataDir())) {
        notInDataDir(path);
      } else {
        log_.Warn(fmt::format("Scanner: not cataloguing '{}' — {}", path, reached.error().Message()));
      }
      return false;
    }
    if (::fstat(*reached, &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
      skippedFolderLink(path);
      return false;
    }
    const std::string real = base::DescriptorPath(*reached);
    if (s_.kept.Holds(uint64_t(st.st_dev), uint64_t(st.st_ino)) ||
        (!dataDir_.empty() && base::PathWithin(dataDir_, real))) {
      notInDataDir(path);
      return false;
    }
    if (S_ISREG(st.st_mode)) measure(e, st);
    return true;
  }

  void notInDataDir(const std::string& path) const {
    log_.Warn(fmt::format("Scanner: not cataloguing '{}' — it is a link into the data directory", path));
  }

  void skippedFolderLink(const std::string& path) const { log_.Info(skippedFolderLinkText(path)); }

  bool isLocation(std::string_view dir) const { return dir == location_ || dir == cleanLocation_; }

  Core& s_;
  const base::Context& ctx_;
  int64_t libraryID_;
  base::Logger log_;
  WalkResult& out_;
  std::string_view location_;  // as stored, one trailing "/" removed
  std::string cleanLocation_;
  std::string dataDir_;  // resolved once for the walk; empty: none
  bool verbose_ = false;
  std::vector<char> buffer_ = std::vector<char>(32 * 1024);  // one batch of a folder's entries
};

// Whether the subtree root below location is reached with no link below the location, as the
// walk of the whole location would reach it: a folder link below it is skipped there, so a scan
// of the subtree alone must not catalogue what the next whole scan removes.
base::Result<base::Fd> reachedAsAWholeWalkWould(std::string_view location, std::string_view root) {
  const std::string cleanLocation = base::CleanPath(location);
  base::Fd at(::open(cleanLocation.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at < 0) return base::Fail(base::PathError("open", cleanLocation, errno));
  std::optional<std::string> rel = base::RelPath(cleanLocation, base::CleanPath(root));
  if (!rel) return base::Fail(base::PathError("open", std::string(root), EXDEV));
  return base::ReachBeneath(at, cleanLocation, *rel, base::LinkPolicy::NoLinks);
}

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
    // the link rule, as everything found in it will be opened; the walk lists the very folder
    // the rule reached.
    auto reached = base::ReachUnderLinkRule(*root, {location});
    if (!reached) {
      if (reached.error().Is(base::ErrLinkNotFollowed)) {
        log.Warn(fmt::format("Scanner: not walking '{}' — {}", *root, reached.error().Message()));
      } else {
        log.Warn(fmt::format("Scanner: walk error under '{}': {}", *root, reached.error().Message()));
      }
      continue;
    }
    if (!subtree.empty()) {
      if (auto plain = reachedAsAWholeWalkWould(location, *root); !plain) {
        if (plain.error().Is(base::ErrLinkNotFollowed)) {
          log.Info(skippedFolderLinkText(*root));
        } else {
          log.Warn(fmt::format("Scanner: walk error under '{}': {}", *root, plain.error().Message()));
        }
        continue;
      }
    }
    log.Debug(fmt::format("Scanner: walking '{}'", *root));
    Walker w(*this, ctx, libraryID, location, out);
    if (auto r = w.walk(base::CleanPath(*root), *reached); !r) return std::unexpected(r.error());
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
