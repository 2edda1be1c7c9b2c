// Library files under their rules: every link below the library location followed only for the
// owner of what it leads to, a media file anywhere outside the data directory but only as
// catalogued (the very file, once a probe recorded it), a side file only inside its library or
// directly in its media's real folder as recorded, a managed file only in its own folder and
// through no link, and never a file the server keeps, by whatever link; the checks are made on
// what the path really leads to, before anything is opened for reading.
#include "base/library_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/link_rule.h"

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
    kept = std::make_unique<KeptFiles>(data.string());
  }
  FileRule media() const { return FileRule::Media(*kept, {library.string()}); }
  std::unique_ptr<KeptFiles> kept;
  const KeptFiles none{""};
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
    auto file = LibraryFile::Open(p.string(), f.media());
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_GE(file->Fd(), 0);
    EXPECT_EQ(file->size(), 10);
    EXPECT_GT(file->ModTimeNs(), 0);
    EXPECT_EQ(file->RealPath(), fs::canonical(f.library / "Film.mkv").string());
    EXPECT_EQ(*file->ReadAll(10), "film bytes");
    EXPECT_FALSE(file->ReadAll(9)) << "past the limit";
    // A tool that inherits the descriptor opens this very file by its name.
    EXPECT_EQ(file->ToolPath(), "/proc/self/fd/" + std::to_string(file->Fd()));
    EXPECT_EQ(fs::canonical(file->ToolPath()), fs::canonical(f.library / "Film.mkv"));
    EXPECT_GT(file->Fd(), 2) << "kept clear of the standard descriptors";
    // A tool's words name the file by its real path again; a longer descriptor number is another.
    const std::string real = fs::canonical(f.library / "Film.mkv").string();
    EXPECT_EQ(file->Named(file->ToolPath() + ": Invalid data; " + file->ToolPath() + "0"),
              real + ": Invalid data; " + file->ToolPath() + "0");
  }
  // Without a data directory nothing is inside it.
  EXPECT_TRUE(LibraryFile::Open((f.data / "orvo.db").string(), FileRule::Media(f.none, {})));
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
    auto file = LibraryFile::Open(c.path.string(), f.media());
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused)) << file.error().Message();
    EXPECT_TRUE(file.error().Message().starts_with("open " + c.path.string() + ": ")) << file.error().Message();
  }
  // The data directory given through a link of its own is resolved too.
  fs::create_directory_symlink(f.data, f.root / "data-link");
  const KeptFiles viaLink((f.root / "data-link").string());
  EXPECT_FALSE(LibraryFile::Open((f.library / "Film.nfo").string(), FileRule::Media(viaLink, {})));

  auto missing = LibraryFile::Open((f.library / "Gone.mkv").string(), f.media());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrLibraryFileMissing));
  EXPECT_EQ(missing.error().Code(), ENOENT);
}

namespace {

// What an open's error says of the file.
enum class Failure { none, missing, unreadable, outOfDescriptors, other };

Failure failureOf(const Result<LibraryFile>& file) {
  if (file) return Failure::none;
  if (file.error().Is(ErrLibraryFileMissing)) return Failure::missing;
  if (file.error().Is(ErrLibraryFileUnreadable)) return Failure::unreadable;
  if (file.error().Is(ErrOutOfDescriptors)) return Failure::outOfDescriptors;
  return Failure::other;
}

// Opens path in a child process that first runs prepare (drops its privileges, lowers its
// descriptor limit); what the error says and its errno, as exit status kind * 256 + errno.
int openInChild(const std::string& path, const FileRule& rule, const std::function<void()>& prepare) {
  pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    auto file = LibraryFile::Open(path, rule);
    ::_exit(int(failureOf(file)) * 16 + (file ? 0 : std::min(file.error().Code(), 15)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Only a path that leads nowhere is missing: a file the server may not read (permission denied,
// a loop of links) is unreadable, and a shortage of descriptors is that, so that neither is taken
// for a file gone from its folder.
TEST(LibraryFile, AnOpenThatFailsSaysWhy) {
  Folders f;
  fs::create_symlink(f.library / "Loop.mkv", f.library / "Loop.mkv");
  Folders::write(f.library / "Private.mkv", "private");
  fs::permissions(f.library / "Private.mkv", fs::perms::owner_read | fs::perms::owner_write);
  const auto nothing = [] {};
  // Root reads whatever the mode says: the child reads as another user.
  const auto unprivileged = [] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(127);
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(f.library.c_str(), 65534, 65534), 0);
  }
  const auto noDescriptorLeft = [] {
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct rlimit lim {
      rlim_t(next), rlim_t(next)
    };
    if (next < 0 || ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
  };
  struct Case {
    std::string path;
    std::function<void()> prepare;
    Failure want;
    int code;
  } cases[] = {
      {(f.library / "Gone.mkv").string(), nothing, Failure::missing, ENOENT},
      {(f.library / "Film.mkv" / "x.mkv").string(), nothing, Failure::missing, ENOTDIR},
      {(f.library / "Loop.mkv").string(), nothing, Failure::unreadable, ELOOP},
      {(f.library / "Private.mkv").string(), unprivileged, Failure::unreadable, EACCES},
      {(f.library / "Film.mkv").string(), noDescriptorLeft, Failure::outOfDescriptors, EMFILE},
      {(f.library / "Film.mkv").string(), nothing, Failure::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(openInChild(c.path, f.media(), c.prepare), int(c.want) * 16 + std::min(c.code, 15));
  }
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

// A ".." in a path is refused as it stands: cleaned away as text, it would lead elsewhere than
// the kernel goes, which climbs out of wherever a link led.
TEST(LibraryFile, ADotDotIsRefusedNotCleanedAway) {
  Folders f;
  fs::create_directories(f.root / "other" / "deep");
  Folders::write(f.root / "other" / "x.mkv", "where the kernel goes");
  Folders::write(f.library / "x.mkv", "where the words go");
  fs::create_directory_symlink(f.root / "other" / "deep", f.library / "linkdir");
  fs::create_directories(f.library / "sub");
  for (const std::string& path : {f.library.string() + "/linkdir/../x.mkv", f.library.string() + "/sub/../x.mkv"}) {
    SCOPED_TRACE(path);
    for (const FileRule& rule : {f.media(), FileRule::Side(*f.kept, {f.library.string()})}) {
      auto file = LibraryFile::Open(path, rule);
      ASSERT_FALSE(file) << *file->ReadAll(100);
      EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused)) << file.error().Message();
    }
    auto reached = ReachUnderLinkRule(path, {f.library.string()});
    ASSERT_FALSE(reached);
    EXPECT_TRUE(reached.error().Is(ErrLinkNotFollowed));
  }
}

namespace {

int64_t mtimeNs(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

TEST(LibraryFile, AMediaFileOpensOnlyAsCatalogued) {
  Folders f;
  fs::create_directories(f.root / "other-disk");
  Folders::write(f.root / "other-disk" / "Far.mkv", "far film");
  Folders::write(f.root / "secret", "root:x:0:0");
  fs::create_symlink(f.root / "other-disk" / "Far.mkv", f.library / "Far.mkv");
  // Size and time alone, which anyone can copy, open nothing: the file must be recorded too.
  const FileStamp film{10, mtimeNs(f.library / "Film.mkv")};
  const FileStamp far = LibraryFile::Open((f.library / "Far.mkv").string(), f.media())->Stamp();
  // Once the scan recorded which file it is, only that file: a hard link to it (a download
  // folder's) is it, a copy of the same size and time is not.
  const FileStamp probed = LibraryFile::Open((f.library / "Film.mkv").string(), f.media())->Stamp();
  fs::create_hard_link(f.library / "Film.mkv", f.root / "Downloaded.mkv");
  fs::create_symlink(f.root / "Downloaded.mkv", f.library / "FromDownloads.mkv");
  fs::copy_file(f.library / "Film.mkv", f.root / "Copy.mkv");
  fs::last_write_time(f.root / "Copy.mkv", fs::last_write_time(f.library / "Film.mkv"));
  fs::create_symlink(f.root / "Copy.mkv", f.library / "Copied.mkv");
  // The film swapped for a link to a file of the same size: only its time gives it away. File
  // times tick coarsely, so two files written one after the other may share one: set it apart.
  fs::last_write_time(f.root / "secret", fs::last_write_time(f.library / "Film.mkv") - std::chrono::seconds(5));
  fs::create_symlink(f.root / "secret", f.library / "Swapped.mkv");
  struct Case {
    fs::path path;
    std::optional<FileStamp> stamp;
    bool opens;
  } cases[] = {
      {f.library / "Film.mkv", film, false},
      {f.library / "Far.mkv", far, true},  // linked in from another disk
      {f.library / "Far.mkv", std::nullopt, true},
      {f.library / "Film.mkv", FileStamp{11, probed.MtimeNs, probed.Dev, probed.Ino}, false},
      {f.library / "Film.mkv", FileStamp{10, probed.MtimeNs + 1, probed.Dev, probed.Ino}, false},
      {f.library / "Swapped.mkv", film, false},
      {f.library / "Swapped.mkv", probed, false},
      {f.library / "Film.mkv", probed, true},
      {f.library / "FromDownloads.mkv", probed, true},
      {f.library / "Copied.mkv", film, false},
      {f.library / "Copied.mkv", probed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.stamp ? " " + std::to_string(c.stamp->SizeBytes) : " unstamped"));
    auto rule = FileRule::Media(*f.kept, {f.library.string()}, c.stamp);
    auto file = LibraryFile::Open(c.path.string(), rule);
    ASSERT_EQ(bool(file), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(file.error().Is(ErrLibraryFileChanged)) << file.error().Message();
    }
  }
}

TEST(LibraryFile, ASideFileOpensOnlyInsideItsLibraryOrItsMediasRealFolder) {
  Folders f;
  // A film folder linked in from another disk keeps its sidecars; a lone film linked in keeps
  // the sidecars beside its real file.
  fs::create_directories(f.root / "disk2" / "Far (2014)");
  Folders::write(f.root / "disk2" / "Far (2014)" / "Far (2014).mkv", "far");
  Folders::write(f.root / "disk2" / "Far (2014)" / "Far (2014).en.srt", "1");
  // The disk's owner keeps more in the film's folder than its side files.
  fs::create_directories(f.root / "disk2" / "Far (2014)" / "Private");
  Folders::write(f.root / "disk2" / "Far (2014)" / "Private" / "Far (2014).en.srt", "1");
  fs::create_directory_symlink(f.root / "disk2" / "Far (2014)", f.library / "Far (2014)");
  Folders::write(f.root / "secret", "root:x:0:0");
  fs::create_symlink(f.root / "secret", f.library / "Film.pt.vtt");
  fs::create_symlink(f.root / "secret", f.root / "disk2" / "Far (2014)" / "Far (2014).pt.vtt");
  fs::create_symlink(f.data / "identity" / "server.key", f.library / "Film.de.vtt");
  Folders::write(f.library / "Film.en.srt", "1");
  fs::create_directories(f.library / "extras");
  fs::create_symlink(f.library / "Film.en.srt", f.library / "extras" / "Film.en.srt");  // a link within
  const std::string film = (f.library / "Film.mkv").string();
  const std::string far = (f.library / "Far (2014)" / "Far (2014).mkv").string();
  struct Case {
    fs::path path;
    std::string media;
    bool opens;
  } cases[] = {
      {f.library / "Film.en.srt", film, true},
      {f.library / "extras" / "Film.en.srt", film, true},
      {f.library / "Far (2014)" / "Far (2014).en.srt", far, true},
      {f.library / "Film.pt.vtt", film, false},
      {f.library / "Far (2014)" / "Far (2014).pt.vtt", far, false},
      {f.library / "Far (2014)" / "Private" / "Far (2014).en.srt", far, false},  // beside the film only
      {f.library / "Film.de.vtt", film, false},
      {f.data / "identity" / "server.key", film, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rule = FileRule::Side(*f.kept, {f.library.string()}, fs::canonical(c.media).parent_path().string());
    auto file = LibraryFile::Open(c.path.string(), rule);
    EXPECT_EQ(bool(file), c.opens) << (file ? "" : file.error().Message());
    if (!c.opens) {
      EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused));
    }
  }
  // A data directory inside the library is still out of bounds.
  fs::create_directories(f.library / "state");
  Folders::write(f.library / "state" / "asset.secret", "x");
  const KeptFiles state((f.library / "state").string());
  auto inData =
      LibraryFile::Open((f.library / "state" / "asset.secret").string(), FileRule::Side(state, {f.library.string()}));
  ASSERT_FALSE(inData);
  EXPECT_TRUE(inData.error().Is(ErrLibraryFileRefused));

  // The media's real folder is taken as the scan recorded it: a link put in its place since
  // widens nothing.
  fs::create_directories(f.root / "was-real");
  fs::create_directory_symlink(f.root, f.root / "now-a-link");
  const FileRule recorded = FileRule::Side(*f.kept, {f.library.string()}, (f.root / "now-a-link").string());
  EXPECT_FALSE(LibraryFile::Open((f.library / "Film.pt.vtt").string(), recorded));
}

// A hard link to a file the server keeps is that file, wherever it was made and whatever it is
// named: no rule but the managed one opens it, also when the server wrote the file anew (a new
// inode) after the set was first looked at.
TEST(LibraryFile, AHardLinkToAKeptFileIsRefusedByEveryRule) {
  Folders f;
  auto refused = [&](const fs::path& link) {
    for (const FileRule& rule : {f.media(), FileRule::Side(*f.kept, {f.library.string()})}) {
      auto file = LibraryFile::Open(link.string(), rule);
      if (file || !file.error().Is(ErrLibraryFileRefused)) return false;
    }
    return true;
  };
  fs::create_hard_link(f.data / "identity" / "server.key", f.library / "Key.en.vtt");
  fs::create_hard_link(f.data / "orvo.db", f.library / "Db (2003).mkv");
  EXPECT_TRUE(refused(f.library / "Key.en.vtt"));
  EXPECT_TRUE(refused(f.library / "Db (2003).mkv"));
  EXPECT_FALSE(refused(f.library / "Film.mkv"));

  // Written anew beside its name and renamed into place, as the server writes its files.
  Folders::write(f.data / "config.toml.tmp", "[server]\n");
  fs::rename(f.data / "config.toml.tmp", f.data / "config.toml");
  fs::create_hard_link(f.data / "config.toml", f.library / "Config.srt");
  EXPECT_TRUE(refused(f.library / "Config.srt"));
  fs::create_directories(f.data / "identity" / "tls");
  Folders::write(f.data / "identity" / "tls" / "key.pem", "-----BEGIN PRIVATE KEY-----");
  fs::create_hard_link(f.data / "identity" / "tls" / "key.pem", f.library / "Tls.en.srt");
  EXPECT_TRUE(refused(f.library / "Tls.en.srt"));
  // A backup folder chosen outside the data directory is kept once named.
  fs::create_directories(f.root / "backups");
  Folders::write(f.root / "backups" / "orvo-2026-01-01.db", "SQLite format 3");
  fs::create_hard_link(f.root / "backups" / "orvo-2026-01-01.db", f.library / "Backup.mkv");
  EXPECT_FALSE(refused(f.library / "Backup.mkv"));
  f.kept->KeepFolder((f.root / "backups").string());
  EXPECT_TRUE(refused(f.library / "Backup.mkv"));
}

// A file opened and then written to, or swapped under its name, is no longer the file it was.
TEST(LibraryFile, RecheckNoticesAChangeOrASwap) {
  Folders f;
  const std::string path = (f.library / "Film.mkv").string();
  auto file = LibraryFile::Open(path, f.media());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Recheck(path));
  Folders::write(f.root / "Other.mkv", "film bytes");
  fs::last_write_time(f.root / "Other.mkv", fs::last_write_time(path));
  fs::rename(f.root / "Other.mkv", path);  // same size and time, another file
  auto swapped = file->Recheck(path);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Is(ErrLibraryFileChanged));
  auto again = LibraryFile::Open(path, f.media());
  ASSERT_TRUE(again);
  std::ofstream(path, std::ios::app) << "more";
  EXPECT_FALSE(again->Recheck(path));
}

TEST(LibraryFile, AManagedFileOpensOnlyFromItsOwnFolderThroughNoLink) {
  Folders f;
  const fs::path subs = f.data / "assets" / "subtitles";
  fs::create_directories(subs / "7");
  fs::create_directories(subs / "8");
  Folders::write(subs / "7" / "101.en.srt", "1");
  Folders::write(subs / "8" / "102.en.srt", "1");
  Folders::write(f.root / "secret", "root:x:0:0");
  fs::create_symlink(f.root / "secret", subs / "7" / "103.en.srt");
  fs::create_symlink(subs / "8" / "102.en.srt", subs / "7" / "102.en.srt");
  fs::create_directory(subs / "7" / "104.en.srt");
  fs::create_directory_symlink(subs / "8", subs / "7" / "inner");
  struct Case {
    fs::path path;
    bool opens;
  } cases[] = {
      {subs / "7" / "101.en.srt", true},
      {subs / "7" / ".." / "7" / "101.en.srt", false},  // a ".." is refused, not cleaned away
      {subs / "8" / "102.en.srt", false},               // another part's folder
      {subs / "7" / "103.en.srt", false},               // a link out
      {subs / "7" / "102.en.srt", false},               // a link, even to a managed file
      {subs / "7" / "104.en.srt", false},               // no regular file
      {subs / "7" / "inner" / "102.en.srt", false},
      {f.root / "secret", false},
  };
  const FileRule rule = FileRule::Managed((subs / "7").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = LibraryFile::Open(c.path.string(), rule);
    EXPECT_EQ(bool(file), c.opens) << (file ? "" : file.error().Message());
    if (!c.opens) {
      EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused)) << file.error().Message();
    }
  }
  // The data directory reached through a link of its own still opens its files.
  fs::create_directory_symlink(f.data, f.root / "data-link");
  const fs::path linked = f.root / "data-link" / "assets" / "subtitles" / "7";
  EXPECT_TRUE(LibraryFile::Open((linked / "101.en.srt").string(), FileRule::Managed(linked.string())));
}

namespace {

// The owner of the files a library writer makes; the tests run as root.
constexpr uid_t Writer = 65534;

void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

}  // namespace

// A link below the library location is followed only when it belongs to root or to the owner of
// what it leads to, every link on the way; the location itself is taken as it stands.
TEST(LibraryFile, ALinkIsFollowedOnlyForTheOwnerOfWhatItLeadsTo) {
  Folders f;
  const fs::path disk = f.root / "disk2";  // root's, as a mounted disk is
  fs::create_directories(disk / "mine");
  Folders::write(disk / "Root (2001).mkv", "root film");
  fs::permissions(disk / "Root (2001).mkv", fs::perms::owner_read | fs::perms::owner_write);
  Folders::write(disk / "mine" / "Mine (2002).mkv", "writer film");
  own(disk / "mine" / "Mine (2002).mkv", Writer);
  own(disk / "mine", Writer);
  auto link = [&](const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    own(at, owner);
  };
  link(disk / "Root (2001).mkv", f.library / "Stolen.mkv", Writer);
  link(disk / "mine" / "Mine (2002).mkv", f.library / "Mine.mkv", Writer);
  link("../disk2/mine/Mine (2002).mkv", f.library / "Relative.mkv", Writer);
  link(disk / "Root (2001).mkv", f.library / "ByRoot.mkv", 0);
  link(f.library / "ByRoot.mkv", f.library / "Chained.mkv", Writer);  // root's link does not launder it
  link(disk / "mine", f.library / "MineFolder", Writer);
  link(disk, f.library / "DiskFolder", Writer);
  fs::create_directories(f.library / "Sub");
  link(disk / "Root (2001).mkv", f.library / "Sub" / "Root.en.srt", Writer);
  // A location that is itself a link of the writer's: the owner chose it as it stands.
  link(disk, f.root / "chosen", Writer);
  struct Case {
    fs::path path;
    std::string location;
    std::string breaks;  // the refusal's words, empty when it opens
  } cases[] = {
      {f.library / "Stolen.mkv", f.library,
       "the link " + (f.library / "Stolen.mkv").string() +
           " belongs to uid 65534 but what it leads to belongs to uid 0"},
      {f.library / "Mine.mkv", f.library, ""},
      {f.library / "Relative.mkv", f.library, ""},
      {f.library / "ByRoot.mkv", f.library, ""},
      {f.library / "Chained.mkv", f.library, "the link " + (f.library / "Chained.mkv").string()},
      {f.library / "MineFolder" / "Mine (2002).mkv", f.library, ""},
      {f.library / "DiskFolder" / "Root (2001).mkv", f.library, "the link " + (f.library / "DiskFolder").string()},
      {f.library / "Sub" / "Root.en.srt", f.library, "the link " + (f.library / "Sub" / "Root.en.srt").string()},
      {f.root / "chosen" / "Root (2001).mkv", f.root / "chosen", ""},
      // Outside every location each link from the root is judged.
      {f.root / "chosen" / "Root (2001).mkv", f.library, "the link " + (f.root / "chosen").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string realFolder = fs::weakly_canonical(c.path).parent_path().string();
    for (const FileRule& rule :
         {FileRule::Media(*f.kept, {c.location + "/"}), FileRule::Side(*f.kept, {c.location}, realFolder)}) {
      auto file = LibraryFile::Open(c.path.string(), rule);
      if (c.breaks.empty()) {
        EXPECT_TRUE(file) << file.error().Message();
        continue;
      }
      ASSERT_FALSE(file);
      EXPECT_TRUE(file.error().Is(ErrLibraryFileRefused)) << file.error().Message();
      EXPECT_NE(file.error().Message().find(c.breaks), std::string::npos) << file.error().Message();
    }
  }
  // What the walk asks names the link and both owners.
  auto checked = ReachUnderLinkRule((f.library / "Stolen.mkv").string(), {f.library.string()});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(ErrLinkNotFollowed));
  EXPECT_EQ(checked.error().Message(), "the link " + (f.library / "Stolen.mkv").string() +
                                           " belongs to uid 65534 but what it leads to belongs to uid 0");
  EXPECT_TRUE(ReachUnderLinkRule((f.library / "Mine.mkv").string(), {f.library.string()}));
  // A loop ends as the kernel ends it: unreadable, not missing.
  link(f.library / "Loop.mkv", f.library / "Loop.mkv", 0);
  auto loop = LibraryFile::Open((f.library / "Loop.mkv").string(), f.media());
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrLibraryFileUnreadable)) << loop.error().Message();
  EXPECT_EQ(loop.error().Code(), ELOOP);
}

// Closing any descriptor of a file drops every POSIX lock the process holds on it, SQLite's
// among them: a link or a hard link to a kept file is refused without ever being opened, so a
// lock the process holds on it stays.
TEST(LibraryFile, ARefusedKeptFileKeepsTheLocksTheProcessHoldsOnIt) {
  Folders f;
  const fs::path db = f.data / "orvo.db";
  int held = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);
  // Whether another process sees this one's lock.
  auto stillLocked = [&] {
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(stillLocked());
  fs::create_symlink(db, f.library / "Db (2001).mkv");
  fs::create_hard_link(db, f.library / "Db (2002).mkv");
  for (const char* name : {"Db (2001).mkv", "Db (2002).mkv"}) {
    for (const FileRule& rule : {f.media(), FileRule::Side(*f.kept, {f.library.string()})}) {
      auto file = LibraryFile::Open((f.library / name).string(), rule);
      ASSERT_FALSE(file) << name;
      EXPECT_TRUE(stillLocked()) << name << ": " << file.error().Message();
    }
  }
  ::close(held);
}
