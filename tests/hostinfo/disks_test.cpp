#include "hostinfo/disks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::hostinfo {
namespace {

// Mount points that do not exist here, so that nothing of this machine is asked: each disk is
// then told by its type and source.
constexpr const char* table =
    "22 1 0:21 / /nowhere rw - ext4 none rw\n"
    "36 22 0:50 / /nowhere/media rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "37 22 0:41 / /nowhere/t1 rw - tmpfs tmpfs rw,size=16m\n"
    "38 22 0:41 /Films /nowhere/my\\040bind rw - tmpfs tmpfs rw,size=16m\n"
    "39 22 0:60 / /nowhere/share rw shared:5 - nfs4 server:/export rw\n"
    "40 22 0:61 / /nowhere/share rw - nfs4 other:/x rw\n"
    "garbage\n";

TEST(MountTable, AFolderIsOnTheDiskOfTheMountThatHoldsIt) {
  MountTable disks{std::string_view(table)};
  struct Case {
    std::string folder;
    std::string disk, dir;
  };
  const std::vector<Case> cases{
      {"/nowhere/media/Films/Heat", "src:overlay:rw,lowerdir=/l,upperdir=/u,workdir=/w|/", "Films/Heat"},
      {"/nowhere/media", "src:overlay:rw,lowerdir=/l,upperdir=/u,workdir=/w|/", ""},
      {"/nowhere/t1/a", "src:tmpfs:tmpfs|/", "a"},
      // A bind mount of a folder is a disk of its own.
      {"/nowhere/my bind/a", "src:tmpfs:tmpfs|/Films", "a"},
      // A later mount at a point covers the one before.
      {"/nowhere/share/x", "src:nfs4:other:/x|/", "x"},
      // No source to tell it by.
      {"/nowhere/mediaX", "", "mediaX"},
      {"/elsewhere", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    DiskPlace place = disks.Of(c.folder);
    EXPECT_EQ(place.Disk, c.disk);
    EXPECT_EQ(place.Dir, c.dir);
  }
  EXPECT_EQ(disks.MountedAt("src:tmpfs:tmpfs|/"), std::vector<std::string>{"/nowhere/t1"});
  EXPECT_EQ(disks.MountedAt("src:tmpfs:tmpfs|/Films"), std::vector<std::string>{"/nowhere/my bind"});
  EXPECT_TRUE(disks.MountedAt("uuid:0b1e|/").empty());
  EXPECT_TRUE(disks.MountedAt("").empty());
}

TEST(MountTable, OnlyTheSameToldIdentityIsTheSameDisk) {
  EXPECT_TRUE(SameDisk("uuid:a|/", "uuid:a|/"));
  EXPECT_FALSE(SameDisk("uuid:a|/", "uuid:a|/Films"));
  EXPECT_FALSE(SameDisk("uuid:a|/", "uuid:b|/"));
  EXPECT_FALSE(SameDisk("", ""));
}

// On this machine: the folder of this test's own file system is on a disk that is mounted.
TEST(MountTable, TheRootIsOnAMountedDisk) {
  MountTable disks;
  DiskPlace place = disks.Of("/");
  if (place.Disk.empty()) GTEST_SKIP() << "the mount table tells nothing of '/' here";
  EXPECT_FALSE(disks.MountedAt(place.Disk).empty()) << place.Disk;
}

}  // namespace
}  // namespace orvo::hostinfo
