#include "api/artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/paths.h"

namespace orvo::api {

namespace {

using namespace std::chrono_literals;

// A change this close before a look may share its file time with a later one.
constexpr auto CoarseTimeMargin = 1s;

std::string itemsFolder(std::string_view assetsDir) { return base::JoinPath(assetsDir, "items"); }

// "<id>" or "<id>/<file>", relative to the items folder, NUL-terminated in buf.
const char* relativeName(char (&buf)[64], int64_t itemID, std::string_view file = {}) {
  char* end = std::to_chars(buf, buf + 24, itemID).ptr;
  if (!file.empty()) {
    *end++ = '/';
    end = std::copy(file.begin(), file.end(), end);
  }
  *end = '\0';
  return buf;
}

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Whether the file exists (following a link); plain tells whether it is a regular file itself.
bool fileExists(int dir, const char* name, bool& plain) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  plain = false;
  return ::fstatat(dir, name, &st, 0) == 0;
}

}  // namespace

bool hasPoster(std::string_view assetsDir, int64_t itemID) {
  char name[64];
  struct stat st {};
  return ::stat(base::JoinPath(itemsFolder(assetsDir), relativeName(name, itemID, "poster.jpg")).c_str(), &st) == 0;
}

bool ArtworkMemo::Find(int64_t itemID, const Stamp& folder, Images& out) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(itemID);
  if (it == entries_.end() || !(it->second.folder == folder)) return false;
  out = it->second.images;
  return true;
}

void ArtworkMemo::Remember(int64_t itemID, const Stamp& folder, const Images& found,
                           std::chrono::system_clock::time_point lookedAt) {
  int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>((lookedAt - CoarseTimeMargin).time_since_epoch()).count();
  // Every change of an entry sets the status change time, which nothing can set back.
  if (folder.ctimeNs >= settled) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= Capacity) entries_.clear();
  entries_.insert_or_assign(itemID, Entry{folder, found});
}

Artwork::Artwork(std::string_view assetsDir, ArtworkMemo* memo)
    : itemsDir_(::open(itemsFolder(assetsDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), memo_(memo) {}

Images Artwork::Of(int64_t itemID) const {
  Images out;
  if (itemsDir_ < 0) return out;
  char name[64];
  struct stat folder {};
  if (::fstatat(itemsDir_, relativeName(name, itemID), &folder, 0) != 0) return out;
  ArtworkMemo::Stamp stamp{folder.st_dev, folder.st_ino, nanos(folder.st_mtim), nanos(folder.st_ctim)};
  if (memo_ && memo_->Find(itemID, stamp, out)) return out;
  auto lookedAt = memo_ ? memo_->Now() : std::chrono::system_clock::time_point();
  bool plain = true;
  out.backdrop = fileExists(itemsDir_, relativeName(name, itemID, "backdrop.jpg"), plain);
  out.poster = fileExists(itemsDir_, relativeName(name, itemID, "poster.jpg"), plain);
  out.thumb = fileExists(itemsDir_, relativeName(name, itemID, "thumb.jpg"), plain);
  if (memo_ && plain) memo_->Remember(itemID, stamp, out, lookedAt);
  return out;
}

}  // namespace orvo::api
