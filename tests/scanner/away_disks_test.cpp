#include "scanner/away_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fake_disks.h"
#include "temp_dir.h"

namespace orvo::scanner {
namespace {

// A part recorded without its disk's identity, whose file is not at its path, judged against what
// a walk found: gone when the folder it lay in still leads to the file system it was recorded on
// (or one a walked file shows to be that disk under a new number), out of reach otherwise.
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
      store::PartStat sib{2, 2, 2, folder + "/B.mkv", 500, 1000, "h", "", 3, away, 42, folder, "", ""};
      known.emplace(sib.Path, sib);
      walked.found.push_back(
          FoundFile{sib.Path, "", "", 500, c.sibling->walkedMtime, c.sibling->walkedDev, c.sibling->walkedIno});
      walked.seen.insert(sib.Path);
    }
    // Whatever the mount table says: the part carries no identity.
    orvo::testing::FakeDisks disks(std::map<std::string, std::string>{{"/", "uuid:root|/"}});
    AwayDisks judge(walked, known, disks);
    EXPECT_EQ(judge.OutOfReach(part), c.outOfReach);
  }
}

// A part recorded with its disk's identity is out of reach only while that disk is mounted
// nowhere, or where it is mounted now its file lies at the same place on it; the device numbers
// tell nothing (another disk in the same slot shows the same).
TEST(AwayDisks, APartIsOutOfReachOnlyWhileItsDiskIsMountedNowhere) {
  orvo::testing::TempDir t;
  std::filesystem::create_directories(t / "second" / "Films");
  std::ofstream(t.file("second/Films/A.mkv")) << "a";
  const std::string place = t.file("disk");
  struct Case {
    const char* name;
    std::map<std::string, std::string> mounts;  // now
    bool outOfReach;
    bool link = false;  // the part was a link to the file on the disk, and the link is gone
  };
  const std::vector<Case> cases{
      {"its disk mounted nowhere, another at its place", {{"/", "uuid:root|/"}, {place, "uuid:B|/"}}, true},
      {"its disk mounted nowhere, a folder made at its place", {{"/", "uuid:root|/"}}, true},
      {"its disk at its place without the file", {{"/", "uuid:root|/"}, {place, "uuid:A|/"}}, false},
      {"its disk elsewhere without the file", {{"/", "uuid:root|/"}, {t.file("third"), "uuid:A|/"}}, false},
      {"its disk elsewhere with the file", {{"/", "uuid:root|/"}, {t.file("second"), "uuid:A|/"}}, true},
      {"another folder of its disk bound at its place", {{"/", "uuid:root|/"}, {place, "uuid:A|/Films"}}, true},
      {"a link removed while the disk it led to is there",
       {{"/", "uuid:root|/"}, {t.file("second"), "uuid:A|/"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::PartStat part;
    part.PartID = 1;
    part.Path = place + "/Films/A.mkv";
    part.RealDir = c.link ? t.file("second/Films") : place + "/Films";
    part.Dev = 1792;
    part.Ino = 12;
    part.Disk = "uuid:A|/";
    part.DiskDir = "Films";
    std::map<std::string, store::PartStat> known{{part.Path, part}};
    orvo::testing::FakeDisks disks(c.mounts);
    AwayDisks judge(WalkResult{}, known, disks);
    EXPECT_EQ(judge.OutOfReach(part), c.outOfReach);
  }
}

}  // namespace
}  // namespace orvo::scanner
