// Which artwork files ("poster.jpg", "backdrop.jpg", "thumb.jpg") catalogue items have, in the
// folder named by the item id under "items" in the assets folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/fd.h"

namespace orvo::api {

// Whether the item's "poster.jpg" exists; a status that cannot be read counts as absent.
bool hasPoster(std::string_view assetsDir, int64_t itemID);

struct Images {
  bool backdrop = false;
  bool poster = false;
  bool thumb = false;
};

// What items' folders held when last looked at, each answer kept with the folder's identity and
// change times: while those read the same, no file was added, removed or renamed in it. An
// answer is kept only for a folder whose status last changed more than a second before it was
// taken (file times can be coarser than the gap between two changes), and only when each file
// found was a regular file (a link's target can vanish without touching the folder).
class ArtworkMemo {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // now replaces the wall clock (for tests).
  explicit ArtworkMemo(Clock now = {}) : now_(std::move(now)) {}

  // The folder's identity and change times, as a status call gives them.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::chrono::system_clock::time_point Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  bool Find(int64_t itemID, const Stamp& folder, Images& out) const;
  // lookedAt: when the files were looked at, before the first status call.
  void Remember(int64_t itemID, const Stamp& folder, const Images& found,
                std::chrono::system_clock::time_point lookedAt);

 private:
  struct Entry {
    Stamp folder;
    Images images;
  };
  // Past this many items the memo starts afresh.
  static constexpr std::size_t Capacity = 200000;

  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
};

// The artwork lookups of one reply: the "items" folder is opened once; an item then costs one
// status call of its own folder (none has artwork without one), plus the files' when the memo,
// if given, does not know the folder as it stands.
class Artwork {
 public:
  explicit Artwork(std::string_view assetsDir, ArtworkMemo* memo = nullptr);
  Artwork(const Artwork&) = delete;
  Artwork& operator=(const Artwork&) = delete;

  Images Of(int64_t itemID) const;

 private:
  base::Fd itemsDir_;  // -1: no "items" folder, so no item has artwork
  ArtworkMemo* memo_;
};

}  // namespace orvo::api
