// The file-system side of a media-file delete: which files lie inside a library's folders, and
// a removal that a folder swapped for a link after the check cannot steer outside the library.
#include "api/media_delete.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::api;
namespace fs = std::filesystem;

namespace {

class MediaDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    root = base::CleanPath(tmp.path().string());
    for (const char* d : {"lib/a", "lib/b", "outside/a", "lib2"}) fs::create_directories(root + "/" + d);
    for (const char* f : {"lib/a/film.mkv", "lib/b/other.mkv", "outside/a/film.mkv", "lib2/film.mkv"})
      std::ofstream(root + "/" + f) << "x";
    fs::create_symlink(root + "/outside/a/film.mkv", root + "/lib/a/out-link.mkv");
    fs::create_symlink(root + "/lib/b/other.mkv", root + "/lib/a/in-link.mkv");
    fs::create_symlink(root + "/outside/a", root + "/lib/out-dir");
    fs::create_symlink(root + "/lib", root + "/lib-link");
    fs::create_symlink(root + "/gone.mkv", root + "/lib/a/broken.mkv");
  }
  std::string p(const std::string& rel) const { return root + "/" + rel; }

  orvo::testing::TempDir tmp;
  std::string root;
};

TEST_F(MediaDelete, FileWithinLibrary) {
  struct Case {
    std::string path, location;
    bool inside;
  } cases[] = {
      {"lib/a/film.mkv", "lib", true},
      {"lib/a/../a/./film.mkv", "lib", true},
      {"lib/a/film.mkv", "lib/", true},
      {"outside/a/film.mkv", "lib", false},
      {"lib2/film.mkv", "lib", false},         // a sibling with the folder's name as prefix
      {"lib/a/out-link.mkv", "lib", false},    // a link to a file outside
      {"lib/out-dir/film.mkv", "lib", false},  // through a linked folder outside
      {"lib/a/in-link.mkv", "lib", true},      // a link to a file inside
      {"lib/a", "lib", false},                 // a folder, not a file
      {"lib", "lib", false},                   // the folder itself
      {"lib/a/missing.mkv", "lib", true},      // already gone
      {"lib/none/missing.mkv", "lib", true},   // gone with its folder
      {"outside/none/missing.mkv", "lib", false},
      {"lib/a/broken.mkv", "lib", true},     // a broken link: the link's own place
      {"lib/a/film.mkv", "lib-link", true},  // the folder as a link
      {"lib-link/a/film.mkv", "lib", true},
      {"/dev/null", "/dev", false},  // not a regular file
  };
  for (const auto& c : cases) {
    std::string path = c.path.starts_with('/') ? c.path : p(c.path);
    std::string location = c.location.starts_with('/') ? c.location : p(c.location);
    EXPECT_EQ(fileWithinLibrary(path, {p("elsewhere"), location}), c.inside) << c.path << " in " << c.location;
  }
}

TEST_F(MediaDelete, RemovesTheFileOrTheLinkItself) {
  for (const char* f : {"lib/a/film.mkv", "lib/a/in-link.mkv", "lib/a/broken.mkv"}) {
    auto t = removalTarget(p(f), {p("lib")});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->relDir, "a");
    ASSERT_TRUE(removeTarget(*t)) << f;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p(f)))) << f;
  }
  EXPECT_TRUE(fs::exists(p("lib/b/other.mkv")));  // the link went, not its target
  // Gone already, with or without its folder.
  for (const char* f : {"lib/a/film.mkv", "lib/none/film.mkv"}) {
    auto t = removalTarget(p(f), {p("lib")});
    ASSERT_TRUE(t && removeTarget(*t)) << f;
  }
}

TEST_F(MediaDelete, FolderSwappedForALinkAfterTheCheckIsRefused) {
  ASSERT_TRUE(fileWithinLibrary(p("lib/a/film.mkv"), {p("lib")}));
  auto t = removalTarget(p("lib/a/film.mkv"), {p("lib")});
  ASSERT_TRUE(t);
  // Between check and removal the folder becomes a link to one outside with the same file name.
  fs::rename(p("lib/a"), p("lib/a.moved"));
  fs::create_symlink(p("outside/a"), p("lib/a"));
  auto r = removeTarget(*t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOutsideLibrary)) << r.error().Message();
  EXPECT_TRUE(fs::exists(p("outside/a/film.mkv")));
  EXPECT_TRUE(fs::exists(p("lib/a.moved/film.mkv")));
}

TEST_F(MediaDelete, FolderOutsideTheLibraryIsNoTarget) {
  // The file's folder resolves outside even though the name looks inside.
  auto t = removalTarget(p("lib/out-dir/film.mkv"), {p("lib")});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrOutsideLibrary));
}

}  // namespace
