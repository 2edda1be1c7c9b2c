// The artwork lookups with and without the memo of item folders: after each change on disk the
// remembered answer equals a fresh look, and the memo keeps only answers it can trust.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/artwork.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::api;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One change on disk and the complete answer expected after it, not just the part that changed.
// The flags of Images stand in the order backdrop, poster, thumb.
struct Step {
  const char* name;
  std::function<void(const fs::path& folder, const fs::path& outside)> change;
  Images want;
};

// On an existing file this rewrites the contents but leaves the folder's entries as they were.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The steps build on each other in one folder, so their order matters: the thumb made when the
// folder is replaced is still expected in both link steps. Removing the link's target changes
// nothing in the item's folder itself, so an answer resting on that folder's stamp alone would go
// stale there.
const Step Steps[] = {
    {"poster only", [](const fs::path& f, const fs::path&) { touch(f / "poster.jpg"); }, {false, true, false}},
    {"backdrop added", [](const fs::path& f, const fs::path&) { touch(f / "backdrop.jpg"); }, {true, true, false}},
    {"poster removed", [](const fs::path& f, const fs::path&) { fs::remove(f / "poster.jpg"); }, {true, false, false}},
    {"backdrop written over in place",
     [](const fs::path& f, const fs::path&) { touch(f / "backdrop.jpg"); },
     {true, false, false}},
    {"folder replaced, a thumb in it",
     [](const fs::path& f, const fs::path&) {
       fs::remove_all(f);
       fs::create_directories(f);
       touch(f / "thumb.jpg");
     },
     {false, false, true}},
    {"poster linked elsewhere",
     [](const fs::path& f, const fs::path& o) { fs::create_symlink(o, f / "poster.jpg"); },
     {false, true, true}},
    {"the link's target removed", [](const fs::path&, const fs::path& o) { fs::remove(o); }, {false, false, true}},
    {"folder removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, {}},
};

bool operator==(const Images& a, const Images& b) {
  return a.backdrop == b.backdrop && a.poster == b.poster && a.thumb == b.thumb;
}

TEST(Artwork, RememberedAnswersFollowEveryChange) {
  orvo::testing::TempDir dir;
  std::string assets = dir.file("assets");
  fs::path folder = fs::path(assets) / "items" / "7";
  fs::create_directories(folder);
  fs::path outside = dir / "poster-elsewhere.jpg";
  // The target must exist before the link step, which expects the linked poster to count.
  touch(outside);
  // An hour on: every folder looks settled, so the memo keeps what it may.
  ArtworkMemo memo([] { return std::chrono::system_clock::now() + 1h; });
  for (const Step& s : Steps) {
    SCOPED_TRACE(s.name);
    s.change(folder, outside);
    // The first look may fill the memo and the second may be answered from it; both must agree
    // with the lookup that has no memo.
    for (int look = 0; look < 2; ++look) {
      auto remembered = Artwork(assets, &memo).Of(7);
      EXPECT_TRUE(remembered == s.want) << look;
      EXPECT_TRUE(Artwork(assets).Of(7) == s.want);
    }
  }
}

TEST(Artwork, TheMemoKeepsOnlySettledFolders) {
  auto now = std::chrono::system_clock::now();
  auto ns = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  ArtworkMemo memo;
  // Both times lie 5 s back, long enough to be kept, whereas the next stamp has one only 500 ms
  // back and is expected to be refused.
  ArtworkMemo::Stamp settled{1, 2, ns(now - 5s), ns(now - 5s)};
  ArtworkMemo::Stamp recent{1, 3, ns(now - 5s), ns(now - 500ms)};
  Images poster{false, true, false}, got;
  memo.Remember(1, settled, poster, now);
  memo.Remember(2, recent, poster, now);
  EXPECT_TRUE(memo.Find(1, settled, got));
  EXPECT_TRUE(got == poster);
  EXPECT_FALSE(memo.Find(2, recent, got));  // a change within the file times' grain could follow unseen
  ArtworkMemo::Stamp touched = settled;
  // A single nanosecond of difference must be enough to miss.
  touched.ctimeNs += 1;
  EXPECT_FALSE(memo.Find(1, touched, got));
  // The same times under another inode stand for a different folder at the same place.
  ArtworkMemo::Stamp other = settled;
  other.ino = 9;
  EXPECT_FALSE(memo.Find(1, other, got));
}

TEST(Artwork, NoArtworkFolder) {
  orvo::testing::TempDir dir;
  // Nothing was created for item 42, so the answer is all false rather than an error.
  EXPECT_TRUE(Artwork(dir.file("assets")).Of(42) == Images{});
}

}  // namespace
