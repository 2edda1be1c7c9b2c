// Following a path below a library location one element at a time, through descriptors that
// open nothing for reading (O_PATH), so that every symbolic link met on the way is judged before
// it is followed. Whoever can write into a library folder can make a link to any file the server
// may read, so a link there is followed only when it belongs to root or to the owner of what it
// leads to: its maker could read that file anyway. People's links to their own films on another
// disk, and links made by root, keep working. The location itself, a path the owner chose, is
// taken as it stands, links and all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::base {

// A link on the way that the rule does not follow; the message names the link as met on the way,
// its owner and the owner of what it leads to.
inline constexpr Sentinel ErrLinkNotFollowed{"a link whose owner does not own what it leads to"};

// A descriptor that names a file without opening it (O_PATH): nothing can be read through it,
// and its close drops no lock that the process holds on the file.
class PathFd {
 public:
  PathFd() = default;
  explicit PathFd(int fd) : fd_(fd) {}
  PathFd(PathFd&& o) noexcept;
  PathFd& operator=(PathFd&& o) noexcept;
  PathFd(const PathFd&) = delete;
  PathFd& operator=(const PathFd&) = delete;
  ~PathFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reaches path under the rule. The longest of locations that holds path (compared by whole
// names) is opened as it stands; every link below it, and every link met while following one,
// must belong to root or to the owner of what it leads to. Without such a location every link
// from the root is judged. followLast: whether the last element may be a link (else a link there
// is reached itself). A step that fails gives its errno as the error's code (ENOENT, ENOTDIR,
// ELOOP, EACCES); a link the rule does not follow gives ErrLinkNotFollowed.
Result<PathFd> ReachUnderLinkRule(std::string_view path, const std::vector<std::string>& locations,
                                  bool followLast = true);

// Whether every link on the way to path keeps the rule (what the walk asks of each linked entry
// before it records it); the error as ReachUnderLinkRule's.
Result<void> CheckLinkRule(std::string_view path, const std::vector<std::string>& locations);

}  // namespace orvo::base
