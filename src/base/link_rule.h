// Following a path below a folder through descriptors that open nothing for reading (O_PATH), so
// that every symbolic link met on the way is judged before it is followed. Whoever can write
// into a library folder can make a link to any file the server may read, so a link there is
// followed only when it belongs to root or to the owner of what it leads to: its maker could read
// that file anyway. People's links to their own films on another disk, and links made by root,
// keep working. The location itself, a path the owner chose, is taken as it stands, links and
// all. A ".." in a path given to the rule is refused rather than cleaned away as text: after a
// link it climbs out of wherever the link led, not out of the folder its words name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace orvo::base {

// A step the rule does not take: a link it does not follow, or a ".." in the path it was given;
// the message names the step (for a link, its owner and the owner of what it leads to).
inline constexpr Sentinel ErrLinkNotFollowed{"a step the link rule does not take"};

// Which links a walk below a folder follows.
enum class LinkPolicy : uint8_t {
  NoLinks,     // none: a link on the way refuses the path
  OwnerMatch,  // one that belongs to root or to the owner of what it leads to, every link on the way
};

// Reaches rel below the folder at (named shown in errors) through descriptors that open nothing.
// For more than one element, one openat2 that neither leaves the folder nor meets a link comes
// first; where the kernel has none, or a link is met, the walk goes one element at a time and
// judges every link by policy.
// followLast: whether the last element may be a link (else a link there is reached itself). A
// step that fails gives its errno as the error's code (ENOENT, ENOTDIR, ELOOP, EACCES); a ".." in
// rel, or a link the policy does not follow, gives ErrLinkNotFollowed.
Result<Fd> ReachBeneath(int at, std::string_view shown, std::string_view rel, LinkPolicy policy,
                        bool followLast = true);

// Reaches path under the rule: by one openat2 when no element of it is a link, else the longest
// of locations that holds path (compared by whole names) is opened as it stands and the rest
// reached below it (ReachBeneath, OwnerMatch); without such a location every link from the root
// is judged. Errors as ReachBeneath's.
Result<Fd> ReachUnderLinkRule(std::string_view path, const std::vector<std::string>& locations, bool followLast = true);

}  // namespace orvo::base
