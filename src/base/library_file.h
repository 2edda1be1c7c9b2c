// Files the server opens on behalf of the catalogue: part files, sidecar subtitles, local artwork
// and NFO files, downloaded subtitles, and the inputs handed to ffmpeg and ffprobe. Anyone who
// can write into a library folder can plant a link to any file the server may read, or swap a
// catalogued file for one, so every such file is opened under a rule that says what it may be,
// and the rule is checked on what the path really leads to before anything is opened for
// reading:
// - every symbolic link on the way below the file's library location is followed only when it
//   belongs to root or to the owner of what it leads to (link_rule.h);
// - a part's media file may be reached through such links from anywhere outside the data
//   directory (films linked in from other disks, or hard-linked from a download folder), but
//   once the scan catalogued it, only that very file: the same device and inode, size and
//   modification time (a part recorded without its device and inode is identified afresh
//   first);
// - a side file (sidecar subtitle, artwork, NFO) lies, links resolved, inside one of its
//   library's locations or directly in the real folder of the media it belongs to as the scan
//   recorded it (never below it), and outside the data directory;
// - a managed file (a downloaded subtitle) lies directly in its own folder and is reached through
//   no link;
// - no rule but the managed one ever admits a file the server keeps in its data directory, by
//   whatever name or link it is reached, and no such file is ever opened for reading here:
//   closing any descriptor of a file drops every POSIX lock the process holds on it, SQLite's
//   included.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/kept_files.h"
#include "base/tool_input.h"

namespace orvo::base {

// Nothing is at the path (ENOENT, ENOTDIR), or the part is gone; the error's code is the errno.
inline constexpr Sentinel ErrLibraryFileMissing{"library file is missing"};
// The path leads to what the server may not read: permission denied, a loop of links, a failing
// disk. The error's code is the errno. Not missing: scanning the folder again mends nothing.
inline constexpr Sentinel ErrLibraryFileUnreadable{"library file cannot be read"};
// The server has no file descriptor left (EMFILE, ENFILE): the file opens once others closed.
inline constexpr Sentinel ErrOutOfDescriptors{"the server is out of file descriptors"};
// The file is not one its rule lets the server open; the message says why.
inline constexpr Sentinel ErrLibraryFileRefused{"not a file its library may open"};
// A part's media file is not the one the scan catalogued: its device, inode, size or
// modification time differ.
inline constexpr Sentinel ErrLibraryFileChanged{"file changed since it was scanned"};

// Whether the path, every link resolved, lies inside the data directory (itself resolved); an
// empty data directory holds nothing.
bool ResolvesIntoDataDir(std::string_view path, std::string_view dataDir);

// A file as the scan catalogued it: its size and modification time, and the device and inode
// of the file it hashed and probed (both 0 while none is recorded).
struct FileStamp {
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;
  uint64_t Dev = 0;
  uint64_t Ino = 0;

  // Whether the scan recorded which file it is.
  bool Identified() const { return Ino != 0; }

  bool operator==(const FileStamp&) const = default;
};

// What a file opened on behalf of the catalogue may be. Every rule wants a regular file; folders
// are resolved when the rule is made.
class FileRule {
 public:
  // A part's media file below one of locations (its library's, whose links below them are
  // judged by the link rule): outside the data directory wherever links lead and none of its
  // kept files; with a stamp (a part the scan has catalogued), exactly the file it catalogued.
  static FileRule Media(const KeptFiles& kept, const std::vector<std::string>& locations,
                        std::optional<FileStamp> catalogued = std::nullopt);
  // A side file: inside one of locations (a library's, resolved now) or directly in realFolder
  // (the real folder of the media it belongs to as the scan recorded it, taken as it stands:
  // never resolved again, so no link made since can widen it; empty: none), outside the data
  // directory, links resolved, and none of its kept files.
  static FileRule Side(const KeptFiles& kept, const std::vector<std::string>& locations,
                       std::string_view realFolder = {});
  // A file the server keeps itself: directly in folder, as named there, through no link.
  static FileRule Managed(std::string_view folder);

  // Whether the last element of the path may be a link.
  bool FollowsLinks() const { return kind_ != Kind::managed; }
  // The folders below which the link rule judges every link on the way (link_rule.h).
  const std::vector<std::string>& LinksJudgedBelow() const { return linkRoots_; }
  // Checks what an open of path reached (its status and real path); an error of
  // ErrLibraryFileRefused or ErrLibraryFileChanged says why it may not be used.
  Result<void> Admit(const std::string& path, const struct stat& st, std::string_view realPath) const;

 private:
  enum class Kind : uint8_t { media, side, managed };
  explicit FileRule(Kind kind) : kind_(kind) {}

  Kind kind_;
  const KeptFiles* kept_ = nullptr;      // media, side
  std::string dataDir_;                  // resolved; empty: none
  std::vector<std::string> linkRoots_;   // as given: the library's locations, the managed folder
  std::optional<FileStamp> catalogued_;  // media
  std::vector<std::string> folders_;     // side: resolved
  std::string mediaFolder_;              // side: the media's real folder as recorded, cleaned
  std::string folder_;                   // managed: as named, cleaned
  std::string folderReal_;               // managed: resolved
};

// A library file opened read-only and checked through its own descriptor, so that no link
// swapped in between the check and the use can lead elsewhere. Closed with this object.
class LibraryFile {
 public:
  // Reaches path under the link rule through a descriptor that opens nothing (O_PATH), checks
  // what it reached against the rule, and only then opens that very file for reading, without
  // blocking (a FIFO cannot hold the caller): a path that leads nowhere is ErrLibraryFileMissing,
  // one the server may not read ErrLibraryFileUnreadable, a shortage of descriptors
  // ErrOutOfDescriptors; a link the link rule does not follow, and anything the rule does not
  // admit, is its error.
  static Result<LibraryFile> Open(const std::string& path, const FileRule& rule);

  LibraryFile(LibraryFile&&) noexcept = default;
  LibraryFile& operator=(LibraryFile&&) noexcept = default;

  int Fd() const { return fd_; }
  int64_t size() const { return size_; }
  int64_t ModTimeNs() const { return modTimeNs_; }
  // The file as opened: size, modification time, device and inode.
  FileStamp Stamp() const { return {size_, modTimeNs_, dev_, ino_}; }
  // The name under which a tool that inherits the descriptor (toolrun::ToolContext::WithInput)
  // opens this very file, whatever became of its path since.
  std::string ToolPath() const { return ToolInputPath(fd_); }
  // The descriptor as a tool's input, named by the real path.
  ToolInput Input() const { return {fd_, realPath_}; }
  // A tool's words with ToolPath put back as the real path, so that they name the file.
  std::string Named(std::string_view text) const;
  // Whether the file is still as it was opened, and path still leads to it: a file written to,
  // or swapped for another under its name, is ErrLibraryFileChanged.
  Result<void> Recheck(const std::string& path) const;
  // The path the open really reached, every link resolved.
  const std::string& RealPath() const { return realPath_; }
  // The whole file, failing when it holds more than limit bytes.
  Result<std::string> ReadAll(int64_t limit) const;

 private:
  LibraryFile() = default;
  base::Fd fd_;
  int64_t size_ = 0;
  int64_t modTimeNs_ = 0;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  std::string realPath_;
};

// Reads an open file from its current offset to its end, at most limit bytes; path names it in
// errors.
Result<std::string> ReadCapped(int fd, std::string_view path, int64_t limit);

}  // namespace orvo::base
