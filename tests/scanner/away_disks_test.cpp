#include "scanner/away_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.h"

namespace orvo::scanner {
namespace {

// A part whose file is not at its path, judged against what a walk found: gone when the folder it
// lay in still leads to the file system it was recorded on (or one a walked file shows to be that
// disk under a new number), out of reach otherwise.
TEST(AwayDisks, APartIsOutOfReachOnlyWhileItsFolderLeadsToAnotherFileSystem) {
  orvo::testing::TempDir t;
  std::filesystem::create_directories(t / "Films");
  struct stat here {
  }, elsewhere{};
  ASSERT_EQ(::stat(t.path().c_str(), &here), 0);
  ASSERT_EQ(::stat("/proc", &elsewhere), 0);  // another file system
  ASSERT_NE(here.st_dev, elsewhere.st_dev);
  const uint64_t disk = uint64_t(here.st_dev), away = disk + 4099, films = disk == 7 ? 8 : 7;
  const std::string folder = t.file("Films");

  // A sibling of the part, recorded on the device away; as walked now, it lies on films.
  struct Sibling {
    uint64_t walkedDev = 0, walkedIno = 0;
    int64_t walkedMtime = 0;
  };
  struct Case {
    const char* name;
    uint64_t dev;
    std::string realDir;
    std::string path;
    std::optional<Sibling> sibling;
    bool outOfReach;
  };
  const std::string gone = folder + "/A.mkv";
  const std::vector<Case> cases{
      {"deleted from a disk that is there", disk, folder, gone, {}, false},
      {"deleted with its own folder", disk, folder + "/A (2020)", folder + "/A (2020)/A.mkv", {}, false},
      {"recorded before files were told apart", 0, "", "/proc/none/A.mkv", {}, false},
      {"its folder now on another file system", disk, "/proc/none/Films", "/proc/none/Films/A.mkv", {}, true},
      {"a link removed while the disk it led to is there", disk, folder, "/proc/none/A.mkv", {}, false},
      {"recorded on a disk that is away", away, folder, gone, {}, true},
      {"its disk back under another number", away, folder, gone, Sibling{disk, 42, 1000}, false},
      {"a copy at a sibling's path (another inode)", away, folder, gone, Sibling{disk, 43, 1000}, true},
      {"a copy at a sibling's path (another time)", away, folder, gone, Sibling{disk, 42, 2000}, true},
      {"the sibling found on a third file system", away, folder, gone, Sibling{films, 42, 1000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::PartStat part;
    part.PartID = 1;
    part.Path = c.path;
    part.Dev = c.dev;
    part.Ino = 41;
    part.RealDir = c.realDir;
    std::map<std::string, store::PartStat> known{{part.Path, part}};
    WalkResult walked;
    if (c.sibling) {
      store::PartStat sib{2, 2, 2, folder + "/B.mkv", 500, 1000, "h", "", 3, away, 42, folder};
      known.emplace(sib.Path, sib);
      walked.found.push_back(
          FoundFile{sib.Path, "", "", 500, c.sibling->walkedMtime, c.sibling->walkedDev, c.sibling->walkedIno});
      walked.seen.insert(sib.Path);
    }
    AwayDisks judge(walked, known);
    EXPECT_EQ(judge.OutOfReach(part), c.outOfReach);
  }
}

}  // namespace
}  // namespace orvo::scanner
