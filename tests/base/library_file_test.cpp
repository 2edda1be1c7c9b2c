// Library files: only a regular file whose real location lies outside the data directory is
// opened, whatever links lead to it; the checks are made on what the open really reached.
#include "base/library_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace orvo::base;
namespace fs = std::filesystem;

namespace {

// A data directory with the files a planted link would aim at, and a library folder beside it.
struct Folders {
  fs::path root, data, library;
  Folders() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "library-file-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    data = root / "data";
    library = root / "library";
    fs::create_directories(data / "identity");
    fs::create_directories(library);
    write(data / "identity" / "server.key", "c2VjcmV0LXNlZWQ=\n");
    write(data / "identity" / "asset.secret", "YXNzZXQtc2VjcmV0\n");
    write(data / "orvo.db", std::string("SQLite format 3\0", 16));
    write(library / "Film.mkv", "film bytes");
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

}  // namespace

TEST(LibraryFile, OpensARegularFileOutsideTheDataDirectory) {
  Folders f;
  fs::path link = f.library / "Linked.mkv";
  fs::create_symlink(f.library / "Film.mkv", link);
  for (const fs::path& p : {f.library / "Film.mkv", link}) {
    SCOPED_TRACE(p);
    auto file = LibraryFile::Open(p.string(), f.data.string());
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_GE(file->Fd(), 0);
    EXPECT_EQ(file->size(), 10);
    EXPECT_GT(file->ModTimeNs(), 0);
    EXPECT_EQ(file->RealPath(), fs::canonical(f.library / "Film.mkv").string());
    EXPECT_EQ(*file->ReadAll(10), "film bytes");
    EXPECT_FALSE(file->ReadAll(9)) << "past the limit";
    EXPECT_EQ(*CheckLibraryFile(p.string(), f.data.string()), fs::canonical(f.library / "Film.mkv").string());
  }
  // Without a data directory nothing is inside it.
  EXPECT_TRUE(LibraryFile::Open((f.data / "orvo.db").string(), ""));
}

TEST(LibraryFile, RefusesLinksIntoTheDataDirectoryAndWhatIsNoRegularFile) {
  Folders f;
  fs::create_symlink(f.data / "identity" / "server.key", f.library / "Film.en.vtt");
  fs::create_symlink(f.data / "identity" / "asset.secret", f.library / "poster.jpg");
  fs::create_symlink(f.data / "orvo.db", f.library / "Film.nfo");
  fs::create_directory_symlink(f.data, f.library / "data");                // reached through a linked folder
  fs::create_symlink(f.library / "Film.en.vtt", f.library / "Chain.srt");  // a link to a link
  fs::create_directory(f.library / "Folder.mkv");
  ASSERT_EQ(::mkfifo((f.library / "Pipe.mkv").c_str(), 0600), 0);  // must not block the open
  struct Case {
    fs::path path;
  } cases[] = {{f.library / "Film.en.vtt"},
               {f.library / "poster.jpg"},
               {f.library / "Film.nfo"},
               {f.library / "data/identity/server.key"},
               {f.library / "data/orvo.db"},
               {f.library / "Chain.srt"},
               {f.data / "identity" / "asset.secret"},
               {f.library / "Folder.mkv"},
               {f.library / "Pipe.mkv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = LibraryFile::Open(c.path.string(), f.data.string());
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused)) << file.error().Message();
    EXPECT_EQ(file.error().Message(), "open " + c.path.string() + ": not a regular file outside the data directory");
    auto checked = CheckLibraryFile(c.path.string(), f.data.string());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().Is(ErrLibraryFileRefused));
  }
  // The data directory given through a link of its own is resolved too.
  fs::create_directory_symlink(f.data, f.root / "data-link");
  EXPECT_FALSE(LibraryFile::Open((f.library / "Film.nfo").string(), (f.root / "data-link").string()));

  auto missing = LibraryFile::Open((f.library / "Gone.mkv").string(), f.data.string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrLibraryFileMissing));
  EXPECT_EQ(missing.error().Code(), ENOENT);
  // A tool is handed a file that cannot be opened as it is, and fails on it itself.
  EXPECT_EQ(*CheckLibraryFile((f.library / "Gone.mkv").string(), f.data.string()), (f.library / "Gone.mkv").string());
}

TEST(LibraryFile, ResolvesIntoDataDir) {
  Folders f;
  fs::create_symlink(f.data / "identity" / "server.key", f.library / "Key.mkv");
  fs::create_directory_symlink(f.data, f.library / "data");
  EXPECT_TRUE(ResolvesIntoDataDir((f.library / "Key.mkv").string(), f.data.string()));
  EXPECT_TRUE(ResolvesIntoDataDir((f.library / "data/orvo.db").string(), f.data.string()));
  EXPECT_TRUE(ResolvesIntoDataDir((f.data / "orvo.db").string(), f.data.string()));
  EXPECT_FALSE(ResolvesIntoDataDir((f.library / "Film.mkv").string(), f.data.string()));
  EXPECT_FALSE(ResolvesIntoDataDir((f.library / "Key.mkv").string(), ""));
  // A sibling whose name merely begins like the data directory is outside it.
  fs::create_directories(f.root / "data2");
  EXPECT_FALSE(ResolvesIntoDataDir((f.root / "data2").string(), f.data.string()));
}
