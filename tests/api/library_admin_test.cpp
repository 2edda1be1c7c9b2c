// Library administration over the real server: every create and patch problem (the folder
// rules included), what a good create and patch store and answer, the scan path rule, delete,
// trash, refresh and the watch state, with the queue's functions recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api_fixture.h"
#include "base/json.h"
#include "base/paths.h"
#include "catalogue_fixture.h"
#include "events/bus.h"

using namespace orvo;
using namespace orvo::api;
using namespace orvo::api::testing;

namespace {

// What the server asked of the queue.
struct QueueLog {
  // Guards calls, which the recorded functions append to while the test's own thread drains it
  // with take().
  std::mutex mu;
  std::vector<std::string> calls;
  // What LibraryBusy answers; a test sets it to have the trash route refuse with 409.
  bool busy = false;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Empties the log as it reads it, so an expectation sees only the calls made since the previous
  // take(). Tests also call it and drop the result, to discard what their setup queued.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// The functions hold q by reference, so the log must live as long as requests can reach them. st
// is copied and used only by EmptyTrash, so it may be null if the caller replaces that function
// before it is called.
LibraryJobs recorded(QueueLog& q, store::Store* st) {
  LibraryJobs j;
  j.Enqueue = [&q](int64_t lib, const std::string& subtree, const std::string& reason) {
    q.add("enqueue " + std::to_string(lib) + " [" + subtree + "] " + reason);
    // A fixed queue position, which the scan route passes on as "position":3.
    return int64_t(3);
  };
  j.EnqueueAll = [&q](const base::Context&, const std::string& reason) -> base::Result<int64_t> {
    q.add("all " + reason);
    // Comes back as "libraries":2 from the route that scans all libraries, however many the test
    // has created.
    return 2;
  };
  j.CancelLibrary = [&q](const base::Context&, int64_t lib) { q.add("cancel library " + std::to_string(lib)); };
  j.CancelScan = [&q](const base::Context&, int64_t lib) {
    q.add("cancel scan " + std::to_string(lib));
    return true;
  };
  j.LibraryBusy = [&q](int64_t) { return q.busy; };
  // Unlike the others this one does the real work in the store, so the number answered is the
  // number of items really removed. It is logged only on success, as "empty trash", the library
  // and the count.
  j.EmptyTrash = [&q, st](const base::Context& ctx, int64_t lib) -> base::Result<int64_t> {
    auto ids = st->EmptyTrash(ctx, lib);
    if (!ids) return std::unexpected(ids.error());
    q.add("empty trash " + std::to_string(lib) + " " + std::to_string(ids->size()));
    return int64_t(ids->size());
  };
  j.RemoveItemAssets = [&q](int64_t item) { q.add("remove assets " + std::to_string(item)); };
  return j;
}

class LibraryAdmin : public ::testing::Test {
 protected:
  // The recorded functions are put in place before the server starts, so even the first request
  // meets them and no real queue. The folders are made here because a location must be an existing
  // directory; file.txt is there for the case of a path that exists but is no directory.
  void SetUp() override {
    f.withVerifier();
    f.services().jobs = recorded(queue, &f.st());
    f.serve();
    f.grant("u-owner", "owner");
    f.grant("u-house", "household");
    owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
    household = "Authorization: Bearer " + f.token({.userId = "u-house", .role = "household"}) + "\r\n";
    for (const char* d : {"a", "b", "c"}) std::filesystem::create_directories(media(d));
    std::ofstream(media("file.txt")) << "x";
  }
  // The media folder lies beside the data directory, since a location inside that directory is
  // refused. CleanPath removes the "..", so "/t/data/../media/a" becomes "/t/media/a", the form in
  // which the server answers paths and which the tests compare as text.
  std::string media(const std::string& rel) { return base::CleanPath(f.dataDir() + "/../media/" + rel); }
  // Sends as the owner; requests by other users go through f.get with their own header line.
  listener::testing::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    return f.send({method, target, owner, body});
  }
  // Parsing throws on a body that is not JSON, which fails the test. JSON of another kind gives an
  // empty object, so a later at() throws for the missing member.
  static boost::json::object json(const listener::testing::Response& r) {
    auto v = boost::json::parse(r.body);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // extra is raw JSON put in after the locations, so it must begin with a comma, as in
  // ,"settings":{...}. The answer holds the id as a string, hence stoll. A failed create is
  // reported here and gives 0, which is no library's id.
  int64_t create(const std::string& folder, const std::string& extra = "") {
    auto r =
        send("POST", "/v1/libraries", R"({"type":"movie","title":"T","locations":[")" + folder + "\"]" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::stoll(std::string(json(r).at("id").as_string())) : 0;
  }

  APIFixture f;
  QueueLog queue;
  std::string owner, household;
};

// An expected problem answer. An empty field means that the answer must have no "field" member at
// all, not that it may have an empty one.
struct Problem {
  int status;
  std::string title, field;
};

// The content type is asserted before parsing, because a body of another type may not be JSON. A
// failed assertion leaves only this helper: the calling test goes on with its next case.
void expectProblem(const listener::testing::Response& r, const Problem& want) {
  EXPECT_EQ(r.status, want.status) << r.body;
  ASSERT_EQ(r.header("Content-Type"), "application/problem+json") << r.body;
  auto p = boost::json::parse(r.body).as_object();
  EXPECT_EQ(p.at("title").as_string(), want.title);
  if (want.field.empty()) {
    EXPECT_FALSE(p.contains("field"));
  } else {
    EXPECT_EQ(p.at("field").as_string(), want.field);
  }
  // The title carries the whole message in these answers, so a "detail" member counts as a
  // failure.
  EXPECT_FALSE(p.contains("detail"));
}

TEST_F(LibraryAdmin, CreateProblems) {
  const std::string body = "Body must be {type:\"movie\"|\"show\", title, locations[]}";
  // These links check that a folder is judged by where it leads: the root, the data directory and
  // a folder already in use are refused under another name too.
  std::filesystem::create_symlink("/", media("root-link"));
  std::filesystem::create_symlink(f.dataDir(), media("data-link"));
  std::filesystem::create_symlink(media("c"), media("c-link"));
  std::filesystem::create_directories(media("c/extras"));
  // The one library that exists during the cases. It takes folder c for the 409 cases and is the
  // total of 1 expected at the end.
  create(media("c"));
  std::string a = media("a");
  // locations is the raw JSON array, so cases can pass an empty list or one holding a number.
  auto with = [&](const std::string& locations, const std::string& extra = "") {
    return R"({"type":"show","title":"T","locations":)" + locations + extra + "}";
  };
  // Messages name the cleaned path but not the target of a link: "/tmp/.." is reported as "/" and
  // a trailing slash is dropped, while root-link is reported under its own name. Cleaning also
  // makes a and a/ the same folder, so naming both in one request is a conflict although no other
  // library has it.
  struct Case {
    std::string name, body;
    Problem want;
  } cases[] = {
      {"no body", "", {400, body, ""}},
      {"not JSON", "{", {400, body, ""}},
      {"wrong type", R"({"type":"film","title":"T","locations":["/x"]})", {400, body, ""}},
      {"no title", R"({"type":"movie","title":"","locations":["/x"]})", {400, body, ""}},
      {"no folders", with("[]"), {400, body, ""}},
      {"folders not texts", with("[1]"), {400, body, ""}},
      {"providers in capitals",
       with("[\"" + a + "\"]", R"(,"providers":["TMDB"])"),
       {400, "providers may name only \"tmdb\" and \"tvdb\"", "providers"}},
      {"no providers",
       with("[\"" + a + "\"]", R"(,"providers":[])"),
       {400, "a library needs at least one metadata source", "providers"}},
      {"unknown agent",
       with("[\"" + a + "\"]", R"(,"agent":"imdb")"),
       {400, "agent must be \"tmdb\" or \"tvdb\"", "agent"}},
      {"bad language",
       with("[\"" + a + "\"]", R"(,"language":"not a tag")"),
       {400, "language must be a BCP-47 tag (en-US)", ""}},
      {"bad visibility",
       with("[\"" + a + "\"]", R"(,"settings":{"visibility":"hidden"})"),
       {400, "visibility \"hidden\": want default, excludeHome or excludeHomeSearch", ""}},
      {"bad sorting",
       with("[\"" + a + "\"]", R"(,"settings":{"episodeSorting":"random"})"),
       {400, "episodeSorting \"random\": want oldest or newest", ""}},
      {"relative folder", with(R"(["media/a"])"), {400, "Bad location media/a", ""}},
      {"empty folder", with(R"([""])"), {400, "Bad location ", ""}},
      {"root", with(R"(["/"])"), {400, "/ cannot be the filesystem root", ""}},
      {"root by dots", with(R"(["/tmp/.."])"), {400, "/ cannot be the filesystem root", ""}},
      {"link to root",
       with("[\"" + media("root-link") + "\"]"),
       {400, media("root-link") + " cannot be the filesystem root", ""}},
      {"missing",
       with("[\"" + media("nope") + "/\"]"),
       {400, media("nope") + " is not a directory on this server", ""}},
      {"a file",
       with("[\"" + media("file.txt") + "\"]"),
       {400, media("file.txt") + " is not a directory on this server", ""}},
      {"data directory",
       with("[\"" + f.dataDir() + "\"]"),
       {400, f.dataDir() + " cannot be inside, equal to, or contain the server data directory", ""}},
      {"inside it",
       with("[\"" + f.cfg().CacheDir() + "\"]"),
       {400, f.cfg().CacheDir() + " cannot be inside, equal to, or contain the server data directory", ""}},
      {"around it",
       with("[\"" + base::PathDir(f.dataDir()) + "\"]"),
       {400, base::PathDir(f.dataDir()) + " cannot be inside, equal to, or contain the server data directory", ""}},
      {"link to it",
       with("[\"" + media("data-link") + "\"]"),
       {400, media("data-link") + " cannot be inside, equal to, or contain the server data directory", ""}},
      {"the same folder twice",
       with("[\"" + a + "\",\"" + a + "/\"]"),
       {409, "That folder already belongs to another library", ""}},
      {"another library's folder",
       with("[\"" + media("c") + "\"]"),
       {409, "That folder already belongs to another library", ""}},
      {"a link to another library's folder",
       with("[\"" + media("c-link") + "\"]"),
       {409, "That folder already belongs to another library", ""}},
      {"a folder inside it through the link",
       with("[\"" + media("c-link/extras") + "\"]"),
       {409, "That folder already belongs to another library", ""}},
  };
  // Drops the first scan queued for the library on c, so that the check after the loop sees only
  // what the refused requests queued.
  queue.take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectProblem(send("POST", "/v1/libraries", c.body), c.want);
  }
  // Nothing was stored or queued.
  EXPECT_EQ(json(f.get("/v1/libraries", owner)).at("meta").at("total"), 1);
  EXPECT_TRUE(queue.take().empty());
}

// Grants name libraries by id: a library created after a delete gets a fresh id, so a shared
// user whose grant named the deleted library does not see the new one.
TEST_F(LibraryAdmin, ADeletedLibrarysIDIsNotHandedOutAgain) {
  int64_t old = create(media("a"));
  ASSERT_GT(old, 0);
  // The last argument is the JSON list of library ids the user may see, here just the library
  // about to be deleted.
  f.grant("u-shared", "shared", false, "[" + std::to_string(old) + "]");
  std::string shared = "Authorization: Bearer " + f.token({.userId = "u-shared", .role = "shared"}) + "\r\n";
  // Shows that the grant works before the delete; without this, the 404s below could come from a
  // grant that never gave access.
  ASSERT_EQ(f.get("/v1/libraries/" + std::to_string(old) + "/items", shared).status, 200);
  ASSERT_EQ(send("DELETE", "/v1/libraries/" + std::to_string(old)).status, 204);
  // If the id were reused, say 1 again, the grant "[1]" would open this library to the shared
  // user.
  int64_t fresh = create(media("b"));
  EXPECT_NE(fresh, old);
  // Each route has to check the grant itself, so the library, its items, its facets and its
  // letters are all asked for. The answer is the one for a library that does not exist, which does
  // not tell the user that it does.
  for (std::string route : {"", "/items", "/facets", "/items/letters"}) {
    SCOPED_TRACE(route);
    auto r = f.get("/v1/libraries/" + std::to_string(fresh) + route, shared);
    expectProblem(r, {404, "No such library", ""});
  }
  // The owner reads the same library, so the 404s above came from the grant and not from a failed
  // create.
  EXPECT_EQ(f.get("/v1/libraries/" + std::to_string(fresh) + "/items", owner).status, 200);
}

TEST_F(LibraryAdmin, CreateStoresAndQueuesTheFirstScan) {
  // Subscribed before the create, so that its event is waiting in the queue when it is looked for
  // below.
  auto bus = f.bus().Subscribe();
  std::string base = f.cfg().metadata.url;
  auto r = send("POST", "/v1/libraries",
                R"({"type":"show","title":"Series","locations":[")" + media("a") + R"(/"],"language":"en-us"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto lib = json(r);
  std::string id(lib.at("id").as_string());
  // Compared as text, so a member added, dropped or renamed in the answer fails here. The
  // request's trailing slash is gone, "en-us" has become "en-US", and the agent, providers and
  // settings it did not name are filled with defaults.
  EXPECT_EQ(base::WriteJSON(lib),
            R"({"agent":"tmdb","id":")" + id + R"(","itemCount":0,"key":"/v1/libraries/)" + id +
                R"(/items","language":"en-US","locations":[")" + media("a") +
                R"("],"providers":["tmdb","tvdb"],"settings":{"episodeSorting":"oldest","readNfo":true,)"
                R"("useLocalAssets":true,"useOriginalTitles":false,"visibility":"default"},"title":"Series",)"
                R"("type":"show","unmatchedCount":0})");
  // The empty brackets are an empty subtree, meaning the whole library.
  EXPECT_EQ(queue.take(), std::vector<std::string>{"enqueue " + id + " [] created"});
  auto stored = f.st().LibraryByID(base::Context(), std::stoll(id));
  // The first test is that the read succeeded, the second that it found a library.
  ASSERT_TRUE(stored && *stored);
  // The store keeps each provider as a URL under the metadata server's base, while the answer
  // gives only the short names; the order is the same in both.
  EXPECT_EQ((*stored)->ProviderChain, (std::vector<std::string>{base + "/tmdb", base + "/tvdb"}));
  auto ev = bus.Queue().TryPop();  // published before the answer
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "activity");
  EXPECT_EQ(base::WriteJSON(*ev->data), R"({"kind":"library.created","libraryId":)" + id + R"(,"title":"Series"})");

  // The first case drops a repeated provider and keeps the order of first mention. The second
  // names only an agent, which becomes the sole provider, and an empty language, which falls back
  // to en-US. In the third the providers list wins over the agent, and "iw", the old code for
  // Hebrew, is stored as "he".
  struct Case {
    std::string extra, providers, language;
  } cases[] = {
      {R"(,"providers":["tvdb","tmdb","tvdb"])", R"(["tvdb","tmdb"])", "en-US"},
      {R"(,"agent":"tvdb","language":"")", R"(["tvdb"])", "en-US"},
      {R"(,"agent":"tvdb","providers":["tmdb"],"language":"iw")", R"(["tmdb"])", "he"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A folder can belong to one library only, so each case gets its own: made0, made1 and made2.
    std::string dir = media("made" + std::to_string(i));
    std::filesystem::create_directories(dir);
    auto made = send("POST", "/v1/libraries",
                     R"({"type":"movie","title":"T","locations":[")" + dir + "\"]" + cases[i].extra + "}");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(base::WriteJSON(json(made).at("providers")), cases[i].providers);
    EXPECT_EQ(json(made).at("language").as_string(), cases[i].language);
  }

  // The one read every user may make: locations for the owner only, 404 outside the list.
  f.grant("u-none", "shared", false, "[]");
  std::string none = "Authorization: Bearer " + f.token({.userId = "u-none", .role = "shared"}) + "\r\n";
  EXPECT_TRUE(json(f.get("/v1/libraries/" + id, owner)).contains("locations"));
  auto seen = f.get("/v1/libraries/" + id, household);
  EXPECT_EQ(seen.status, 200);
  EXPECT_FALSE(json(seen).contains("locations"));
  expectProblem(f.get("/v1/libraries/" + id, none), {404, "No such library", ""});
  expectProblem(f.get("/v1/libraries/0", owner), {404, "No such library", ""});
}

TEST_F(LibraryAdmin, PatchProblemsAndWhatAPatchKeeps) {
  // The visibility is set to something other than the default, so that a patch that wrongly resets
  // the settings can be told from one that keeps them.
  int64_t id = create(media("a"), R"(,"settings":{"visibility":"excludeHome"})");
  std::string path = "/v1/libraries/" + std::to_string(id);
  // Two cases pair a good new title with a bad language or folder: had the title been stored
  // before the rest was checked, the title read back after the loop would be "New" and not "T".
  struct Case {
    std::string name, body;
    Problem want;
  } cases[] = {
      {"not an object", "[1]", {400, "Invalid body", ""}},
      {"title of the wrong type", R"({"title":5})", {400, "Invalid body", ""}},
      {"empty title", R"({"title":""})", {400, "title must not be empty", ""}},
      {"bad language", R"({"title":"New","language":"?!"})", {400, "language must be a BCP-47 tag (en-US)", ""}},
      {"unknown agent", R"({"agent":"imdb"})", {400, "agent must be \"tmdb\" or \"tvdb\"", "agent"}},
      {"no providers", R"({"providers":[]})", {400, "a library needs at least one metadata source", "providers"}},
      {"bad visibility",
       R"({"settings":{"visibility":"x"}})",
       {400, "visibility \"x\": want default, excludeHome or excludeHomeSearch", ""}},
      {"no folders", R"({"locations":[]})", {400, "a library needs at least one folder", ""}},
      {"relative folder", R"({"locations":["a"]})", {400, "Bad location a", ""}},
      {"root", R"({"title":"New","locations":["/"]})", {400, "/ cannot be the filesystem root", ""}},
      {"data directory",
       R"({"locations":[")" + f.dataDir() + "\"]}",
       {400, f.dataDir() + " cannot be inside, equal to, or contain the server data directory", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectProblem(send("PATCH", path, c.body), c.want);
  }
  expectProblem(send("PATCH", "/v1/libraries/999", "{}"), {404, "No such library", ""});
  // A failed patch changed nothing.
  auto kept = json(f.get(path, owner));
  EXPECT_EQ(kept.at("title").as_string(), "T");
  EXPECT_EQ(kept.at("settings").at("visibility").as_string(), "excludeHome");

  // A title of two spaces is accepted and kept as it is: only the empty title is refused, and
  // nothing is trimmed.
  auto changed =
      send("PATCH", path, R"({"title":"  ","language":"","settings":{"episodeSorting":"newest"},"agent":"tvdb"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto lib = json(changed);
  EXPECT_EQ(lib.at("title").as_string(), "  ");
  EXPECT_EQ(lib.at("language").as_string(), "en-US");
  EXPECT_EQ(lib.at("settings").at("episodeSorting").as_string(), "newest");
  // Settings are merged member by member: the patch named only episodeSorting, so the visibility
  // given at creation stays.
  EXPECT_EQ(lib.at("settings").at("visibility").as_string(), "excludeHome");
  // The patch names an agent but no providers, so the list is replaced by that agent alone.
  EXPECT_EQ(base::WriteJSON(lib.at("providers")), R"(["tvdb"])");
  // An empty visibility is not refused as an unknown value but puts the default back, again
  // leaving the other setting as it was.
  auto reset = json(send("PATCH", path, R"({"settings":{"visibility":""}})"));
  EXPECT_EQ(reset.at("settings").at("visibility").as_string(), "default");
  EXPECT_EQ(reset.at("settings").at("episodeSorting").as_string(), "newest");

  // A folder added queues no scan.
  queue.take();
  // The list replaces the old one whole, so a is sent again to keep it. A folder the library
  // already has is no conflict with itself.
  auto added = json(send("PATCH", path, R"({"locations":[")" + media("a") + R"(",")" + media("b") + R"("]})"));
  EXPECT_EQ(base::WriteJSON(added.at("locations")), R"([")" + media("a") + R"(",")" + media("b") + R"("])");
  EXPECT_TRUE(queue.take().empty());
  int64_t other = create(media("c"));
  // Folder b now belongs to the first library through the patch above, so a patch must check for
  // conflicts just as a create does.
  expectProblem(send("PATCH", "/v1/libraries/" + std::to_string(other), R"({"locations":[")" + media("b") + "\"]}"),
                {409, "That folder already belongs to another library", ""});
}

TEST_F(LibraryAdmin, ScanPathsAndQueueRoutes) {
  int64_t id = create(media("a"));
  std::filesystem::create_directories(media("a/Film"));
  // Two links in opposite directions: a/out lies in the library's folder but leads out to b, and
  // c/in lies outside it but leads to a/Film.
  std::filesystem::create_symlink(media("b"), media("a/out"));
  std::filesystem::create_symlink(media("a/Film"), media("c/in"));
  std::string lib = "/v1/libraries/" + std::to_string(id), n = std::to_string(id);
  queue.take();
  // A path is judged by where it really leads but queued as written and cleaned, so c/in is
  // accepted under that name and a/out is refused. "ab" begins with the same text as the folder a
  // without lying in it, so comparing prefixes alone would wrongly let it through. No body, a body
  // that is not JSON and an empty path each scan the whole library.
  struct Case {
    std::string body;
    std::string queued;  // the enqueue call; empty: 400 and nothing queued
  } cases[] = {
      {"", "enqueue " + n + " [] manual"},
      {"not json", "enqueue " + n + " [] manual"},
      {R"({"path":""})", "enqueue " + n + " [] manual"},
      {R"({"path":")" + media("a/Film") + R"(/"})", "enqueue " + n + " [" + media("a/Film") + "] manual"},
      {R"({"path":")" + media("a/x/../Film") + R"("})", "enqueue " + n + " [" + media("a/Film") + "] manual"},
      {R"({"path":")" + media("a") + R"("})", "enqueue " + n + " [" + media("a") + "] manual"},
      {R"({"path":")" + media("c/in") + R"("})", "enqueue " + n + " [" + media("c/in") + "] manual"},
      {R"({"path":")" + media("b") + R"("})", ""},
      {R"({"path":")" + media("a/../b") + R"("})", ""},
      {R"({"path":")" + media("a/out") + R"("})", ""},
      {R"({"path":")" + media("ab") + R"("})", ""},
      {R"({"path":"a/Film"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = send("POST", lib + "/scan", c.body);
    if (c.queued.empty()) {
      expectProblem(r, {400, "path must lie inside one of the library's folders", ""});
      EXPECT_TRUE(queue.take().empty());
    } else {
      EXPECT_EQ(r.status, 202);
      EXPECT_EQ(r.body, "{\"position\":3,\"status\":\"queued\"}\n");
      EXPECT_EQ(queue.take(), std::vector<std::string>{c.queued});
    }
  }
  auto all = send("POST", "/v1/libraries/scan");
  EXPECT_EQ(all.status, 202);
  EXPECT_EQ(all.body, "{\"libraries\":2,\"status\":\"queued\"}\n");
  EXPECT_EQ(send("DELETE", lib + "/scan").status, 204);
  EXPECT_EQ(send("POST", lib + "/refresh").status, 202);
  // Answered 204 without calling any recorded function: the log expected next has no entry for it.
  EXPECT_EQ(send("DELETE", lib + "/refresh").status, 204);
  EXPECT_EQ(queue.take(), (std::vector<std::string>{"all manual", "cancel scan " + n, "enqueue " + n + " [] refresh"}));
  expectProblem(send("POST", "/v1/libraries/999/scan"), {404, "No such library", ""});

  // LibraryBusy now answers true, which is what turns the request below into a 409; set back to
  // false, the same request succeeds.
  queue.busy = true;
  expectProblem(send("DELETE", lib + "/trash"),
                {409, "A scan of this library is running — try again when it finishes", ""});
  queue.busy = false;
  auto trash = send("DELETE", lib + "/trash");
  EXPECT_EQ(trash.status, 200);
  // Nothing was ever scanned into this library, so the real store has no trash to remove.
  EXPECT_EQ(trash.body, "{\"removed\":0}\n");

  // recorded() leaves the Watch function unset, and the route then answers that watching is off,
  // with zero counts.
  EXPECT_EQ(f.get("/v1/libraries/watch", owner).body, "{\"enabled\":false,\"folders\":0,\"libraries\":0}\n");

  for (const char* bad : {"/v1/libraries/0", "/v1/libraries/abc"})
    expectProblem(send("DELETE", bad), {404, "No such library", ""});
  queue.take();
  expectProblem(send("DELETE", "/v1/libraries/999"), {404, "No such library", ""});
  // The cancel is asked for even though no such library exists, so it does not wait for the
  // library to be found.
  EXPECT_EQ(queue.take(), std::vector<std::string>{"cancel library 999"});
  EXPECT_EQ(send("DELETE", lib).status, 204);
  EXPECT_EQ(f.get(lib, owner).status, 404);
}

TEST(LibraryAdminWatch, StatusFromTheWatcher) {
  APIFixture f;
  f.withVerifier();
  WatchStatus status{true, 12, 2, "watch limit reached"};
  // The function reads status by reference, so assigning to it later changes what the next request
  // answers, without restarting the server.
  f.services().jobs.Watch = [&] { return status; };
  f.serve();
  f.grant("u-owner", "owner");
  std::string owner = "Authorization: Bearer " + f.token({.userId = "u-owner", .role = "owner"}) + "\r\n";
  // No folder is missing yet, so the answer has no "missing" member; below, the empty error is
  // left out in the same way.
  EXPECT_EQ(f.get("/v1/libraries/watch", owner).body,
            "{\"enabled\":true,\"error\":\"watch limit reached\",\"folders\":12,\"libraries\":2}\n");
  // Folders that cannot be watched now are counted once there are any.
  status = WatchStatus{true, 3, 1, "", 2};
  EXPECT_EQ(f.get("/v1/libraries/watch", owner).body,
            "{\"enabled\":true,\"folders\":3,\"libraries\":1,\"missing\":2}\n");
}

// Dropping a folder removes its parts, trashes the items left without media (and the seasons and
// shows left empty) and empties the trash; deleting a library removes every item's artwork.
TEST(LibraryAdminScanned, DroppingAFolderAndDeletingALibrary) {
  QueueLog queue;
  // The store exists only once the Catalogue is built, yet the Catalogue takes the jobs when it is
  // constructed. The EmptyTrash below therefore holds this pointer by reference and reads it when
  // called; it must be set before the first request that empties the trash.
  store::Store* st = nullptr;
  // The null store is never used, because the EmptyTrash made with it is replaced right away.
  LibraryJobs jobs = recorded(queue, nullptr);
  jobs.EmptyTrash = [&](const base::Context& ctx, int64_t lib) -> base::Result<int64_t> {
    auto ids = st->EmptyTrash(ctx, lib);
    if (!ids) return std::unexpected(ids.error());
    return int64_t(ids->size());
  };
  Catalogue cat(std::move(jobs));
  ASSERT_TRUE(cat.error().empty()) << cat.error();
  st = &cat.f.st();
  std::string moved = cat.mediaDir + "/moved";
  std::filesystem::create_directories(moved);
  // The ids are looked up by title now, while the items exist; after the patches there is nothing
  // left to find.
  int64_t alpha = cat.itemID("Alpha"), episode = cat.itemID("Episode 1");

  // The films library covers a single item, the shows library an episode whose season and show
  // must go with it.
  for (auto [lib, item] : {std::pair{cat.films, alpha}, std::pair{cat.shows, episode}}) {
    std::string path = "/v1/libraries/" + std::to_string(lib);
    // Each library moves to its own new, empty folder, named by its id, since two libraries cannot
    // share one.
    std::string folder = moved + "/" + std::to_string(lib);
    std::filesystem::create_directories(folder);
    auto r = cat.f.send({"PATCH", path, cat.owner, R"({"locations":[")" + folder + "\"]}"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(cat.getJSON(path, cat.owner).at("itemCount"), 0);
    EXPECT_EQ(cat.getJSON(path + "/items", cat.owner).at("meta").at("total"), 0);
    EXPECT_EQ(cat.f.get("/v1/items/" + std::to_string(item), cat.owner).status, 404);
    // Counted in the table itself, because an item that is only trashed could be missing from the
    // routes above while its row is still there.
    auto left = cat.f.catalogue().Query(base::Context(), "SELECT COUNT(*) FROM items WHERE library_id = ?", lib);
    ASSERT_TRUE(left);
    // Starts at -1 so that a query whose row is never read cannot pass for a count of zero.
    int64_t n = -1;
    ASSERT_TRUE(left->One([&](const db::Row& row) { n = row.Int64(0); }));
    EXPECT_EQ(n, 0);  // trashed and then removed for good
  }

  queue.take();
  std::string empty = "/v1/libraries/" + std::to_string(cat.empty);
  ASSERT_EQ(cat.f.send({"DELETE", empty, cat.owner, ""}).status, 204);
  // The cancel must be the only call: deleting this library asks for no artwork to be removed.
  EXPECT_EQ(queue.take(), std::vector<std::string>{"cancel library " + std::to_string(cat.empty)});
}

}  // namespace
