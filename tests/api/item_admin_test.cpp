// Item administration over the real server: the media-file delete as one table over a library
// of real files (with the catalogue rows, events and file-system outcomes), the refresh routes
// over recorded queue functions, and the folder browser over a fixture tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "api_fixture.h"
#include "base/json.h"
#include "base/paths.h"
#include "events/bus.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;
namespace fs = std::filesystem;

namespace {

// Exercises three owner tools over HTTP: deleting a media file, refreshing an item's metadata and
// browsing server folders. The delete test uses real files and links on disk, and checks the
// answer, the files, the catalogue rows and the published events together. The refresh test
// replaces the queue with functions that record what they were asked, so it needs no scanner. The
// folder test builds a small tree and compares the listing. In the delete and refresh tables,
// cases share one server and its state, so queue positions and unread events carry over from one
// case to the next.
boost::json::object json(const listener::testing::Response& r) { return boost::json::parse(r.body).as_object(); }

// A folder nobody may write to while it lives: immutable for root (who ignores modes), mode
// 0555 for anyone else. ok() is false where neither works.
class ReadOnlyFolder {
 public:
  // Root ignores permission bits, so the two kinds of user need different locks. For others the
  // mode becomes owner read and execute, 0500; fs::permissions throws when it fails, so ok_ is set
  // only after it worked.
  explicit ReadOnlyFolder(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // Reads the flags first so that setting the immutable bit keeps the others. A file system
    // without these flags, or a root without the needed capability, fails here and leaves ok_
    // false.
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  // Must undo the lock, or the folder's entries could not be removed afterwards, even by root in
  // the immutable case. It runs whether or not the lock took hold.
  ~ReadOnlyFolder() {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_all);
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

class ItemAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    f.withVerifier();
    f.services().items = recorded();
    f.serve();
    f.grant("u-owner", "owner");
    owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
    // Cleaned of the .. part because expected event texts and folder listings are built from this
    // path and must match it byte for byte.
    media = base::CleanPath(f.dataDir() + "/../media");
    fs::create_directories(media + "/films");
    fs::create_directories(media + "/shows");
    films = f.library(media + "/films");
    shows = f.library(media + "/shows", "show");
  }

  // A real file at the path (folders made), committed as a film of the library.
  APIFixture::Film film(const std::string& path, int64_t library = 0) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "not really a film";
    // Library 0 stands for films, whatever the path; a case uses this to register a file that lies
    // outside its library.
    return f.film(library ? library : films, path);
  }
  std::string partTarget(const APIFixture::Film& x) const {
    return "/v1/items/" + std::to_string(x.item) + "/parts/" + std::to_string(x.part);
  }
  listener::testing::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    return f.send({method, target, owner, body});
  }
  void allowDeletion(bool on) {
    ASSERT_TRUE(f.st().SetCloudState(base::Context(), "pref:allowMediaDeletion", on ? "true" : "false"));
  }
  // Gives -1 for a failed query, no row or NULL, so such a result matches neither a 0 nor a 1 that
  // a check expects.
  int64_t scalar(const std::string& sql, int64_t arg) {
    auto st = f.catalogue().Query(base::Context(), sql, arg);
    int64_t v = -1;
    if (st) (void)st->One([&](const db::Row& r) { v = r.IsNull(0) ? -1 : r.Int64(0); });
    return v;
  }
  bool itemDeleted(int64_t item) {
    // Deletion of an item is a mark on its row, so the row can still be queried; a missing row
    // counts as not deleted.
    return scalar("SELECT deleted_at IS NOT NULL AND deleted_at > 0 FROM items WHERE id = ?", item) == 1;
  }
  int64_t partRows(int64_t part) { return scalar("SELECT COUNT(*) FROM parts WHERE id = ?", part); }

  // The queue's refresh functions, recorded; an identical waiting job keeps its place.
  ItemJobs recorded() {
    ItemJobs j;
    j.EnqueueItemRefresh = [this](int64_t lib, int64_t item, const std::string& title) {
      std::lock_guard lock(mu);
      calls.push_back("refresh " + std::to_string(lib) + " " + std::to_string(item) + " " + title);
      // Returns the zero-based place in the queue. With 7 waiting, 9 is appended and gets 1;
      // asking for 9 again finds it and gives 1 without a second entry.
      auto at = std::find(waiting.begin(), waiting.end(), item);
      if (at != waiting.end()) return int64_t(at - waiting.begin());
      waiting.push_back(item);
      return int64_t(waiting.size() - 1);
    };
    j.CancelItemRefresh = [this](const base::Context&, int64_t lib, int64_t item,
                                 const std::string& title) -> base::Result<bool> {
      std::lock_guard lock(mu);
      calls.push_back("cancel " + std::to_string(lib) + " " + std::to_string(item) + " " + title);
      if (cancelFails) return base::Fail("scanner refused");
      return true;
    };
    return j;
  }

  APIFixture f;
  std::string owner, media;
  int64_t films = 0, shows = 0;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<int64_t> waiting;
  bool cancelFails = false;
};

TEST_F(ItemAdmin, DeleteMediaFile) {
  // What one case prepared and what must hold after its request. An empty target skips the case;
  // an empty goes or a part of 0 skips that check.
  struct Setup {
    std::string target;
    std::vector<std::string> stays;  // files that must still exist afterwards
    std::string goes;                // the file that must be gone afterwards
    int64_t part = 0;
    std::function<void()> check;  // further checks after the answer
    std::shared_ptr<void> guard;  // undone after the case
  };
  auto at = [](std::string target, std::vector<std::string> stays = {}, std::string goes = "", int64_t part = 0,
               std::function<void()> check = {}, std::shared_ptr<void> guard = {}) {
    return Setup{std::move(target), std::move(stays), std::move(goes), part, std::move(check), std::move(guard)};
  };
  auto sub = f.bus().SubscribeFuncN(
      64, [](const events::Event& e) { return e.type == "activity" || e.type == "item.streams.changed"; });
  // Takes one event without waiting, or gives an empty string when there is none. It relies on the
  // event being queued by the time the answer arrives.
  auto nextEvent = [&]() -> std::string {
    auto ev = sub.Queue().TryPop();
    return ev ? ev->type + " " + base::WriteJSON(*ev->data) : "";
  };

  struct Case {
    std::string name;
    bool allow;
    std::function<Setup()> setup;
    int status;
    std::string title;
  };
  // The first case shows the order of checks: with the preference off, even an item that does not
  // exist gives 403, not 404.
  std::vector<Case> cases = {
      {"preference off, even for a missing item", false, [&] { return at("/v1/items/999999/parts/1"); }, 403,
       "Media deletion is disabled"},
      {"preference off keeps the file", false,
       [&] {
         auto x = film(media + "/films/Off/off.mkv");
         return at(partTarget(x), {media + "/films/Off/off.mkv"}, "", x.part);
       },
       403, "Media deletion is disabled"},
      {"bad item id", true, [&] { return at("/v1/items/abc/parts/1"); }, 404, "No such item"},
      {"missing item", true, [&] { return at("/v1/items/999999/parts/1"); }, 404, "No such item"},
      {"part of another item", true,
       [&] {
         auto x = film(media + "/films/X/x.mkv");
         auto y = film(media + "/films/Y/y.mkv");
         return at("/v1/items/" + std::to_string(x.item) + "/parts/" + std::to_string(y.part),
                   {media + "/films/X/x.mkv", media + "/films/Y/y.mkv"}, "", y.part);
       },
       404, "No such part"},
      {"bad part id", true,
       [&] {
         auto x = film(media + "/films/Z/z.mkv");
         return at("/v1/items/" + std::to_string(x.item) + "/parts/0", {media + "/films/Z/z.mkv"}, "", x.part);
       },
       404, "No such part"},
      {"file outside the library", true,
       [&] {
         // The row belongs to the films library but the file lies beside its folder, so the path
         // decides, not the row.
         fs::create_directories(media + "/elsewhere");
         auto x = film(media + "/elsewhere/out.mkv");
         return at(partTarget(x), {media + "/elsewhere/out.mkv"}, "", x.part);
       },
       409, "File is outside this library's folders"},
      {"link to a file outside", true,
       [&] {
         // The link's own path is inside the library while its target is not. f.film is called
         // directly here, as the fixture's helper would write through the link into the victim.
         fs::create_directories(media + "/elsewhere");
         std::ofstream(media + "/elsewhere/victim.mkv") << "x";
         fs::create_directories(media + "/films/L");
         fs::create_symlink(media + "/elsewhere/victim.mkv", media + "/films/L/link.mkv");
         auto x = f.film(films, media + "/films/L/link.mkv");
         return at(partTarget(x), {media + "/elsewhere/victim.mkv", media + "/films/L/link.mkv"}, "", x.part);
       },
       409, "File is outside this library's folders"},
      {"folder linked outside", true,
       [&] {
         // Here the last component is a plain file and a folder above it is the link, so checking
         // the file alone for being a link would miss it.
         fs::create_directories(media + "/elsewhere/dir");
         std::ofstream(media + "/elsewhere/dir/victim.mkv") << "x";
         fs::create_directory_symlink(media + "/elsewhere/dir", media + "/films/dirlink");
         auto x = f.film(films, media + "/films/dirlink/victim.mkv");
         return at(partTarget(x), {media + "/elsewhere/dir/victim.mkv"}, "", x.part);
       },
       409, "File is outside this library's folders"},
      {"already gone: rows go, activity published", true,
       [&] {
         // No file is created, only its row. A file that is already missing counts as deleted, so
         // the catalogue is still tidied and the answer is 204.
         auto x = f.film(films, media + "/films/Gone (2001)/gone.mkv");
         // x is copied because the check runs after this lambda has returned; what is taken by
         // reference lives as long as the test.
         return at(partTarget(x), {}, media + "/films/Gone (2001)/gone.mkv", 0, [&, x] {
           EXPECT_TRUE(itemDeleted(x.item));
           EXPECT_EQ(nextEvent(), R"(activity {"kind":"item.deleted","libraryId":)" + std::to_string(films) +
                                      R"(,"itemId":)" + std::to_string(x.item) +
                                      R"(,"title":"gone.mkv","libraryTitle":"Films )" + media +
                                      R"(/films","detail":"gone.mkv"})");
         });
       },
       204, ""},
      {"read-only folder", true,
       [&] {
         auto x = film(media + "/films/RO/ro.mkv");
         // The file is written first, since nothing can be created once the folder is locked. The
         // guard travels in the Setup and is released at the end of the loop's pass.
         auto ro = std::make_shared<ReadOnlyFolder>(media + "/films/RO");
         if (!ro->ok()) return at("");
         return at(partTarget(x), {media + "/films/RO/ro.mkv"}, "", x.part, {}, ro);
       },
       409, "The server cannot write to this folder"},
      {"one of two versions: streams changed", true,
       [&] {
         auto a = film(media + "/films/Two/a.mkv");
         // A second version of the same film: same item, own media row.
         auto b = film(media + "/films/Two/b.mkv");
         (void)f.catalogue().Exec(
             base::Context(), "UPDATE media SET item_id = " + std::to_string(a.item) +
                                  " WHERE id = (SELECT media_id FROM parts WHERE id = " + std::to_string(b.part) + ")");
         (void)f.catalogue().Exec(base::Context(),
                                  "UPDATE items SET deleted_at = 1 WHERE id = " + std::to_string(b.item));
         // a.item with b.part is a valid pair only after the two updates above: b's media row now
         // hangs on a's item. The film keeps its other version, so it stays and the event reports
         // changed streams instead of a deletion.
         return at(partTarget(APIFixture::Film{a.item, b.part}), {media + "/films/Two/a.mkv"},
                   media + "/films/Two/b.mkv", 0, [&, a] {
                     EXPECT_FALSE(itemDeleted(a.item));
                     EXPECT_EQ(nextEvent(), R"(item.streams.changed {"itemId":)" + std::to_string(a.item) + "}");
                   });
       },
       204, ""},
      {"last episode prunes season and show", true,
       [&] {
         std::string path = media + "/shows/Show/Season 01/Show - S01E01.mkv";
         fs::create_directories(fs::path(path).parent_path());
         std::ofstream(path) << "x";
         auto e = f.episode(shows, "Show", 1, 1, path);
         // Parents are looked up before the delete, from episode to season to show. Each is the
         // only child here, so removing the episode empties the season, and that empties the show.
         int64_t season = scalar("SELECT parent_id FROM items WHERE id = ?", e.item);
         int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", season);
         return at(partTarget(e), {}, path, 0, [&, e, season, show] {
           EXPECT_TRUE(itemDeleted(e.item));
           EXPECT_TRUE(itemDeleted(season));
           EXPECT_TRUE(itemDeleted(show));
           std::string ev = nextEvent();
           EXPECT_NE(ev.find(R"("kind":"item.deleted")"), std::string::npos) << ev;
           EXPECT_NE(ev.find(R"("title":"Show S01E01")"), std::string::npos) << ev;
         });
       },
       204, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    allowDeletion(c.allow);
    Setup s = c.setup();
    if (s.target.empty()) {
      std::cout << "skipped (no read-only folder here): " << c.name << "\n";
      continue;
    }
    auto r = send("DELETE", s.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ProblemTitle(r), c.title);
    // symlink_status looks at the link itself, so a link counts as present even if its target is
    // gone.
    for (const auto& p : s.stays) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    if (!s.goes.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(s.goes))) << s.goes;
    }
    if (s.part) {
      EXPECT_EQ(partRows(s.part), 1) << "a refused delete keeps the rows";
    }
    if (s.check) s.check();
    // A refusal must publish nothing; an event left here would also be read by the next case.
    if (c.status != 204) {
      EXPECT_EQ(nextEvent(), "");
    }
  }
}

TEST_F(ItemAdmin, RefreshAndCancel) {
  auto x = f.film(films, media + "/films/Alpha (2001)/Alpha (2001).mkv");
  auto e = f.episode(shows, "Show", 2, 3, media + "/shows/Show/Season 02/Show - S02E03.mkv");
  int64_t season = scalar("SELECT parent_id FROM items WHERE id = ?", e.item);
  int64_t show = scalar("SELECT parent_id FROM items WHERE id = ?", season);
  (void)f.catalogue().Exec(base::Context(),
                           "UPDATE items SET year = 2001, title = 'Alpha' WHERE id = " + std::to_string(x.item));

  // Positions follow the order of the cases: the film takes 0, the episode queues its show at 1,
  // and the season resolves to the same show and finds it still at 1.
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // the JSON answer, or the problem title
    std::string call;  // what the queue was asked; "" for nothing
  } cases[] = {
      {"POST", "/v1/items/" + std::to_string(x.item) + "/refresh", 202,
       R"({"itemId":")" + std::to_string(x.item) + R"(","position":0,"status":"queued"})",
       "refresh " + std::to_string(films) + " " + std::to_string(x.item) + " Alpha (2001)"},
      {"POST", "/v1/items/" + std::to_string(e.item) + "/refresh", 202,
       R"({"itemId":")" + std::to_string(show) + R"(","position":1,"status":"queued"})",
       "refresh " + std::to_string(shows) + " " + std::to_string(show) + " Show"},
      {"POST", "/v1/items/" + std::to_string(season) + "/refresh", 202,
       R"({"itemId":")" + std::to_string(show) + R"(","position":1,"status":"queued"})",
       "refresh " + std::to_string(shows) + " " + std::to_string(show) + " Show"},
      {"POST", "/v1/items/0/refresh", 404, "No such item", ""},
      {"POST", "/v1/items/99999/refresh", 404, "No such item", ""},
      {"DELETE", "/v1/items/" + std::to_string(e.item) + "/refresh", 204, "",
       "cancel " + std::to_string(shows) + " " + std::to_string(show) + " Show"},
      {"DELETE", "/v1/items/x/refresh", 404, "No such item", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 202) {
      EXPECT_EQ(r.body, c.body + "\n");
    }
    if (c.status >= 400) {
      EXPECT_EQ(ProblemTitle(r), c.body);
    }
    std::lock_guard lock(mu);
    // Exactly one call or none is expected. Clearing calls keeps cases apart, while waiting is
    // kept so that positions carry on.
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    calls.clear();
  }
  cancelFails = true;
  EXPECT_EQ(send("DELETE", "/v1/items/" + std::to_string(x.item) + "/refresh").status, 500);
  EXPECT_TRUE(f.logs().contains("item refresh cancel requested"));
}

TEST_F(ItemAdmin, FolderBrowser) {
  std::string tree = media + "/tree";
  // create_directories makes parents too, so c exists through c/deeper. The dot folder and @eaDir
  // must be missing from the listing, as must the file, the link to it and the broken link; d-link
  // leads to a folder and stays.
  for (const char* d : {"tree/b", "tree/A", "tree/.hidden", "tree/@eaDir", "tree/c/deeper"})
    fs::create_directories(media + "/" + d);
  std::ofstream(tree + "/file.mkv") << "x";
  fs::create_directory_symlink(tree + "/c", tree + "/d-link");
  fs::create_symlink(tree + "/missing", tree + "/broken");
  fs::create_symlink(tree + "/file.mkv", tree + "/file-link");

  // This path cleans to the tree itself: ./ drops out, c/.. cancels and the extra slash goes.
  auto r = f.get("/v1/filesystem?path=" + tree + "/./c/..//", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json(r);
  EXPECT_EQ(o.at("path").as_string(), tree);
  EXPECT_EQ(o.at("parent").as_string(), media);
  EXPECT_EQ(base::WriteJSON(o.at("dirs")), R"([{"name":"A","path":")" + tree + R"(/A"},{"name":"b","path":")" + tree +
                                               R"(/b"},{"name":"c","path":")" + tree +
                                               R"(/c"},{"name":"d-link","path":")" + tree + R"(/d-link"}])");
  if (const char* home = std::getenv("HOME"); home && *home) {
    EXPECT_EQ(o.at("home").as_string(), home);
  }

  auto root = json(f.get("/v1/filesystem", owner));
  EXPECT_EQ(root.at("path").as_string(), "/");
  EXPECT_TRUE(root.at("parent").is_null());
  for (const auto& d : root.at("dirs").as_array()) EXPECT_FALSE(d.at("name").as_string().starts_with("."));

  auto empty = json(f.get("/v1/filesystem?path=" + tree + "/c/deeper", owner));
  EXPECT_EQ(base::WriteJSON(empty.at("dirs")), "[]");

  // A broken link is reported as missing, like a name that does not exist, while a path to a file
  // gives 400.
  struct Case {
    std::string query;
    int status;
    std::string title;
  } cases[] = {
      {"path=relative/dir", 400, "path must be absolute"},
      {"path=" + tree + "/nope", 404, "No such directory on this server"},
      {"path=" + tree + "/file.mkv", 400, "path is not a directory"},
      {"path=" + tree + "/broken", 404, "No such directory on this server"},
  };
  for (const auto& c : cases) {
    auto res = f.get("/v1/filesystem?" + c.query, owner);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(ProblemTitle(res), c.title) << c.query;
  }
}

}  // namespace
