#include "base/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/link_rule.h"
#include "base/paths.h"

namespace orvo::base {

namespace {

bool inside(std::string_view root, std::string_view realPath) { return !root.empty() && PathWithin(root, realPath); }

std::string resolvedOrEmpty(std::string_view path) { return path.empty() ? std::string() : ResolvePath(path); }

Error refused(const std::string& path, std::string_view why) {
  return Error("open " + path + ": " + std::string(why), &ErrLibraryFileRefused);
}

int64_t mtimeNsOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

// An open that failed with err, by what it says of the file.
Error openError(const std::string& path, int err) {
  const Sentinel* kind = &ErrLibraryFileUnreadable;
  if (err == ENOENT || err == ENOTDIR) kind = &ErrLibraryFileMissing;
  if (err == EMFILE || err == ENFILE) kind = &ErrOutOfDescriptors;
  return Error(PathError("open", path, err).Message(), kind, err);
}

Error changed(const std::string& path) {
  return Error("open " + path + ": " + std::string(ErrLibraryFileChanged.text), &ErrLibraryFileChanged);
}

// Whether the status is of the catalogued file: the very file, of the size and time recorded. A
// size and a time anyone can copy, so a part whose file is not recorded is no file yet: it is
// identified afresh before anything opens it.
bool sameFile(const FileStamp& catalogued, const struct stat& st) {
  if (catalogued.SizeBytes != int64_t(st.st_size) || catalogued.MtimeNs != mtimeNsOf(st)) return false;
  return catalogued.Identified() && catalogued.Dev == uint64_t(st.st_dev) && catalogued.Ino == uint64_t(st.st_ino);
}

// Moves a descriptor above the standard three, so that a child process that inherits it keeps
// it at its own number (a server started with a standard descriptor closed may get one of them).
Fd aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(moved);
}

}  // namespace

Result<std::string> ReadCapped(int fd, std::string_view path, int64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + std::string(path) + ": " + ErrnoText(errno));
    if (n == 0) break;
    if (int64_t(out.size()) + n > limit) return Fail("file is larger than " + std::to_string(limit) + " bytes");
    out.append(buf, std::size_t(n));
  }
  return out;
}

bool ResolvesIntoDataDir(std::string_view path, std::string_view dataDir) {
  return inside(resolvedOrEmpty(dataDir), ResolvePath(path));
}

FileRule FileRule::Media(const KeptFiles& kept, const std::vector<std::string>& locations,
                         std::optional<FileStamp> catalogued) {
  FileRule r(Kind::media);
  r.kept_ = &kept;
  r.dataDir_ = kept.ResolvedDataDir();
  r.linkRoots_ = locations;
  r.catalogued_ = catalogued;
  return r;
}

FileRule FileRule::Side(const KeptFiles& kept, const std::vector<std::string>& locations, std::string_view realFolder) {
  FileRule r(Kind::side);
  r.kept_ = &kept;
  r.dataDir_ = kept.ResolvedDataDir();
  r.linkRoots_ = locations;
  for (const std::string& folder : locations)
    if (!folder.empty()) r.folders_.push_back(ResolvePath(folder));
  if (!realFolder.empty()) r.mediaFolder_ = CleanPath(realFolder);
  return r;
}

FileRule FileRule::Managed(std::string_view folder) {
  FileRule r(Kind::managed);
  r.folder_ = CleanPath(folder);
  r.folderReal_ = ResolvePath(folder);
  r.linkRoots_ = {r.folder_};
  return r;
}

Result<void> FileRule::Admit(const std::string& path, const struct stat& st, std::string_view realPath) const {
  if (!S_ISREG(st.st_mode) || realPath.empty()) return std::unexpected(refused(path, "not a regular file"));
  // A hard link to a kept file lies wherever it was made, yet it is that file.
  if (kept_ && kept_->Holds(uint64_t(st.st_dev), uint64_t(st.st_ino)))
    return std::unexpected(refused(path, "it is a file the server keeps in its data directory"));
  switch (kind_) {
    case Kind::managed:
      // The row names the file in its own folder, and the open reached exactly that file.
      if (PathDir(path) != folder_ || realPath != JoinPath(folderReal_, PathBase(CleanPath(path))))
        return std::unexpected(refused(path, "not a file of its own folder " + folder_));
      return {};
    case Kind::side:
      if (inside(dataDir_, realPath)) return std::unexpected(refused(path, "it lies inside the data directory"));
      // Beside the media's real file, not below it: a film linked in from another disk brings
      // the files next to it, never the folders of whoever owns that disk.
      if (std::none_of(folders_.begin(), folders_.end(), [&](const std::string& f) { return inside(f, realPath); }) &&
          (mediaFolder_.empty() || PathDir(realPath) != mediaFolder_))
        return std::unexpected(refused(path, "it lies outside its library"));
      return {};
    case Kind::media:
      if (inside(dataDir_, realPath)) return std::unexpected(refused(path, "it lies inside the data directory"));
      if (catalogued_ && !sameFile(*catalogued_, st)) return std::unexpected(changed(path));
      return {};
  }
  return {};
}

Result<LibraryFile> LibraryFile::Open(const std::string& path, const FileRule& rule) {
  // Nothing is opened for reading before the rule admitted it: the path is followed through
  // descriptors that open nothing, whose close drops no lock the process holds on a file.
  auto reached = ReachUnderLinkRule(path, rule.LinksJudgedBelow(), rule.FollowsLinks());
  if (!reached) {
    const Error& err = reached.error();
    if (err.Is(ErrLinkNotFollowed)) return Fail(refused(path, err.Message()));
    return Fail(openError(path, err.Code()));
  }
  struct stat st {};
  if (::fstat(*reached, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(refused(path, "a link"));
  LibraryFile f;
  f.realPath_ = DescriptorPath(*reached);
  if (auto admitted = rule.Admit(path, st, f.realPath_); !admitted) return std::unexpected(admitted.error());
  // The very file reached, whatever became of its path since.
  f.fd_ = aboveStandard(::open(ToolInputPath(*reached).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (f.fd_ < 0) return Fail(openError(path, errno));
  f.size_ = int64_t(st.st_size);
  f.modTimeNs_ = mtimeNsOf(st);
  f.dev_ = uint64_t(st.st_dev);
  f.ino_ = uint64_t(st.st_ino);
  return f;
}

std::string LibraryFile::Named(std::string_view text) const {
  const ToolInput input = Input();
  return NameToolInputs(text, {&input, 1});
}

Result<void> LibraryFile::Recheck(const std::string& path) const {
  struct stat now {
  }, named{};
  if (::fstat(fd_, &now) != 0) return Fail(PathError("stat", path, errno));
  if (!sameFile(Stamp(), now) || ::stat(path.c_str(), &named) != 0 || !sameFile(Stamp(), named))
    return std::unexpected(changed(path));
  return {};
}

Result<std::string> LibraryFile::ReadAll(int64_t limit) const {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(PathError("seek", realPath_, errno));
  return ReadCapped(fd_, realPath_, limit);
}

}  // namespace orvo::base
