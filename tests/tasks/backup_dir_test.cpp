// The backup folder rules: what the owner may pick, judged through symbolic links, and the write
// probe on real folders.
#include "tasks/backup_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

using namespace orvo;
namespace fs = std::filesystem;

namespace {

TEST(ValidateBackupDir, RulesInOrder) {
  orvo::testing::TempDir tmp;
  std::string lib = tmp.file("media/films");
  fs::create_directories(lib);
  // The link is made before its target, which the next line creates, so it resolves by the time
  // the cases run: into-lib/new/deeper then means media/films/sub/new/deeper, inside the library.
  fs::create_directory_symlink(lib + "/sub", tmp.file("into-lib"));
  fs::create_directories(lib + "/sub");
  fs::create_directory_symlink(tmp.file("media"), tmp.file("media-link"));
  std::string libMessage =
      "cannot be inside, equal to, or contain the library folder " + lib + " — never a media folder";
  struct Case {
    std::string dir;
    std::string want;  // "" = accepted
  } cases[] = {
      {"", ""},
      {"bk/daily", "must be an absolute path"},
      {"/", "cannot be the filesystem root"},
      {"//", "cannot be the filesystem root"},
      {"/srv/..", "cannot be the filesystem root"},
      {lib, libMessage},
      {lib + "/", libMessage},
      {lib + "/backups", libMessage},
      {tmp.file("media"), libMessage},
      {tmp.file("into-lib"), libMessage},
      {tmp.file("into-lib/new/deeper"), libMessage},
      {tmp.file("media-link/films/x"), libMessage},
      {tmp.file("media/filmsbackup"), ""},
      {tmp.file("not/yet/there"), ""},
  };
  // media/filmsbackup is accepted although its text begins with media/films, so containment goes
  // by whole folder names and not by string prefix. The empty entry in the library list must match
  // nothing, or the accepted rows would fail.
  for (const auto& c : cases) {
    auto r = tasks::ValidateBackupDir(c.dir, {"", lib});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.dir << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.dir;
      EXPECT_EQ(r.error().Message(), c.want) << c.dir;
    }
  }
}

TEST(ProbeDir, CreatesTheFolderAndLeavesNoProbeFile) {
  orvo::testing::TempDir tmp;
  std::string dir = tmp.file("a/b/c");
  ASSERT_TRUE(tasks::ProbeDir(dir));
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  // Backups copy every database: each folder made for them, parents too, is private; a folder
  // that was there already keeps its mode.
  for (std::string made : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file(made).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  fs::create_directory(tmp.file("open"));
  // The mode is set explicitly because the umask cuts what create_directory gives; 0755 is then a
  // known start.
  fs::permissions(tmp.file("open"), fs::perms(0755));
  ASSERT_TRUE(tasks::ProbeDir(tmp.file("open")));
  EXPECT_EQ(fs::status(tmp.file("open")).permissions(), fs::perms(0755));
}

TEST(ProbeDir, ReportsWhyAFolderCannotBeUsed) {
  orvo::testing::TempDir tmp;
  std::string file = tmp.file("plain-file");
  { std::ofstream(file) << "x"; }
  // A plain file as parent stops mkdir for root too, so this case comes before the skip below.
  auto underFile = tasks::ProbeDir(file + "/sub");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().Message(), "cannot be created: mkdir " + file + "/sub: Not a directory");
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::string ro = tmp.file("ro");
  fs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  auto r = tasks::ProbeDir(ro);
  ASSERT_FALSE(r);
  // The asterisk is literal: the message gives the probe's name pattern, not the name of a file.
  EXPECT_TRUE(r.error().Message().starts_with("is not writable: open " + ro + "/.orvo-write-probe-*: "))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": Permission denied")) << r.error().Message();
  // Here the folder itself is missing, so mkdir fails first and the message differs from that of
  // an existing folder, where opening the probe fails.
  auto missing = tasks::ProbeDir(ro + "/new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cannot be created: mkdir " + ro + "/new: Permission denied");
  ::chmod(ro.c_str(), 0755);
}

}  // namespace
