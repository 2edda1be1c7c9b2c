/*
 * Builds a working server out of real parts in a temporary folder and gives tests short ways to
 * fill its catalogue and talk to it. The constructor loads configuration, identity and databases
 * in turn, throws at the first failure, and gathers raw pointers to those members in svc_, from
 * which serve() later builds the server. So withVerifier() and changes to services() come before
 * serve(), and send() comes after it, since it needs the port of the running front. The grant,
 * library, film and episode helpers write to the store directly and need no running server.
 */
#include "api_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>

#include "base/paths.h"
#include "orvoauth/cache.h"
#include "store/grants.h"
#include "store/library.h"
#include "store/probed_file.h"
#include "store/show_path.h"
#include "tlsmgr/server_config.h"

namespace orvo::api::testing {

namespace {

// The size and modification time of the file when there is one, as the walk records them; else
// the ones given stand.
void stampFromDisk(store::ProbedFile& f) {
  struct stat st {};
  // A path that cannot be read, or that is no regular file, leaves f untouched, so tests may name
  // films that do not exist on disk.
  if (::stat(f.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  f.SizeBytes = int64_t(st.st_size);
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
  f.MtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The file a scan would have hashed: which file the part is.
  f.Found.Stamp = {f.SizeBytes, f.MtimeNs, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

std::string ProblemTitle(const listener::testing::Response& r) {
  // The type is compared whole, so a Content-Type with a parameter after it also gives "". A
  // problem body that is not an object with a string title makes the parsing throw.
  if (r.header("Content-Type") != "application/problem+json") return "";
  return std::string(boost::json::parse(r.body).as_object().at("title").as_string());
}

// Copies the pattern and replaces each braced part: "/items/{id}/images/{kind}" becomes
// "/items/1/images/poster". Each opening brace must have its closing one.
std::string ConcretePath(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i);
      out += pattern.substr(i, close - i + 1) == "{kind}" ? "poster" : "1";
      // The loop's own increment then steps past the brace, so a suffix such as ".vtt" is copied
      // as it stands.
      i = close;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// dataDir_ is taken from tmp_, which is declared before it and so is already built.
APIFixture::APIFixture(const std::string& dataName, const std::string& seed)
    : dataDir_(tmp_.file(dataName)), capture_(std::make_shared<orvo::testing::CaptureLog>()) {
  // The copy comes before any load, so the configuration, identity and databases opened below are
  // those of the seed. The seed's contents land directly in dataDir_, not in a folder beneath it.
  if (!seed.empty()) std::filesystem::copy(seed, dataDir_, std::filesystem::copy_options::recursive);
  auto cfg = config::Load(dataDir_);
  if (!cfg) throw std::runtime_error(cfg.error().Message());
  cfg_ = std::move(*cfg);
  kept_ = std::make_unique<base::KeptFiles>(dataDir_);
  auto id = identity::Load(cfg_->IdentityDir());
  if (!id) throw std::runtime_error(id.error().Message());
  id_ = *id;
  auto dbs = db::Open(cfg_->DBPath(), cfg_->StatsDBPath());
  if (!dbs) throw std::runtime_error(dbs.error().Message());
  dbs_ = *dbs;
  st_.emplace(dbs_.catalogue, dbs_.stats);
  bus_ = std::make_shared<events::Bus>();
  // These pointers do not own anything: the parts belong to the fixture and must stay in place
  // while the server uses them. The verifier is filled in only by withVerifier().
  svc_.cfg = cfg_.get();
  svc_.kept = kept_.get();
  svc_.id = &id_;
  svc_.build = BuildInfo{"1.2.3", "", "", 0};
  svc_.store = &*st_;
  svc_.events = bus_.get();
  svc_.log = base::Logger(capture_);
}

// Takes things down from the outside in: the front runs the server's handler, and the server was
// built from services that point at the verifier. The verifier's callbacks touch claimed_ and the
// two counters, which are declared after it and would otherwise be destroyed first.
APIFixture::~APIFixture() {
  front_.reset();
  server_.reset();
  verifier_.reset();
}

void APIFixture::withVerifier() {
  cloud_ = std::make_unique<orvo::testing::StandinCloud>();
  std::string cachePath = cfg_->CacheDir() + "/jwks.json";
  // The key set as the first refresh at start-up leaves it.
  auto refreshed = orvoauth::Cache(cloud_->url() + "/v1/keys/jwks.json", cachePath, std::chrono::hours(24 * 30))
                       .Refresh(base::Context());
  if (!refreshed) throw std::runtime_error(refreshed.error().Message());
  // The verifier gets the same cachePath that the refresh above used. Its callback only counts the
  // requests for a grants sync; nothing is synced here.
  verifier_ = std::make_unique<auth::Verifier>(
      id_, *st_, cloud_->url(), cachePath, base::Logger(capture_), [this] { ++syncRequests_; },
      orvo::testing::StandinCloud::DefaultIssuer);
  verifier_->SetClaimedFn([this] {
    ++tokenChecks_;
    return claimed_.load();
  });
  svc_.verifier = verifier_.get();
}

std::string APIFixture::token(orvo::testing::TokenRequest req) {
  // Overwrites any server id the caller put in the request. The cloud must exist, so
  // withVerifier() comes first.
  req.serverId = id_.serverID;
  return cloud_->mint(req).token;
}

void APIFixture::grant(const std::string& user, const std::string& userType, bool revoked,
                       const std::string& libraryIDs) {
  store::SyncedGrant g;
  // The id depends on the user alone, so a second call for the same user names the same grant, for
  // example to revoke it.
  g.GrantID = "grant-" + user;
  g.PrincipalID = user;
  g.UserType = userType;
  g.Revoked = revoked;
  g.LibraryIDs = libraryIDs;
  // One counter serves all users, so a later call carries a higher version than the ones before
  // it: 1, then 2, then 3.
  g.Version = ++grantVersion_;
  auto r = st_->UpsertGrants(base::Context(), {g});
  if (!r) throw std::runtime_error(r.error().Message());
}

int64_t APIFixture::library(const std::string& folder, const std::string& type) {
  store::CreateLibraryParams p;
  p.Type = type;
  // Any type but "show" is titled as films.
  p.Title = (type == "show" ? "Shows " : "Films ") + folder;
  p.Locations = {folder};
  auto lib = st_->CreateLibrary(base::Context(), p);
  if (!lib) throw std::runtime_error(lib.error().Message());
  return lib->ID;
}

APIFixture::Film APIFixture::film(int64_t libraryID, const std::string& path) {
  store::ProbedFile f;
  f.Path = path;
  // This size stands only when no file is at the path; otherwise the size on disk replaces it.
  f.SizeBytes = 1000;
  f.ProbeVersion = 3;
  return film(libraryID, std::move(f));
}

APIFixture::Film APIFixture::film(int64_t libraryID, store::ProbedFile f) {
  const std::string path = f.Path;
  // Replaces any time the caller gave, then yields to the file's own time when there is a file.
  f.MtimeNs = 42;
  stampFromDisk(f);
  // Made from the path, not the contents: two paths never share a hash, even when their files are
  // equal.
  f.ContentHash = "hash-" + path;
  if (f.Title.empty()) f.Title = std::string(base::PathBase(path));
  f.SortTitle = f.Title;
  auto tx = st_->BeginWrite(base::Context());
  if (!tx) throw std::runtime_error(tx.error().Message());
  auto r = st_->UpsertProbedFile(base::Context(), *tx, libraryID, id_.serverID, f);
  if (!r) throw std::runtime_error(r.error().Message());
  if (auto c = tx->Commit(); !c) throw std::runtime_error(c.error().Message());
  return {r->ItemID, r->PartID};
}

// Writes the show, its season and the episode in one transaction. For show "Alpha", season 2 in
// library 3, the season key is "season/Alpha/2" and its GUID ends in "/3/season/Alpha/2", so equal
// show names in two libraries keep separate GUIDs.
APIFixture::Film APIFixture::episode(int64_t libraryID, const std::string& show, int season, int number,
                                     const std::string& path) {
  base::Context ctx;
  store::ShowPath sp;
  sp.ShowKey = "show/" + show;
  sp.ShowGUID = "local://" + id_.serverID + "/" + std::to_string(libraryID) + "/" + sp.ShowKey;
  sp.ShowTitle = show;
  sp.ShowSortTitle = show;
  sp.SeasonKey = "season/" + show + "/" + std::to_string(season);
  sp.SeasonGUID = "local://" + id_.serverID + "/" + std::to_string(libraryID) + "/" + sp.SeasonKey;
  sp.Season = season;
  store::ProbedFile f;
  f.Path = path;
  f.SizeBytes = 1000;
  f.MtimeNs = 42;
  stampFromDisk(f);
  f.ContentHash = "hash-" + path;
  f.Title = show + " episode";
  f.SortTitle = f.Title;
  f.MetadataType = "episode";
  f.Idx = number;
  auto tx = st_->BeginWrite(ctx);
  if (!tx) throw std::runtime_error(tx.error().Message());
  // This must precede the file's upsert, because the episode takes the season's id as its parent.
  auto ids = st_->EnsureShowPath(ctx, *tx, libraryID, sp);
  if (!ids) throw std::runtime_error(ids.error().Message());
  f.ParentID = ids->SeasonID;
  auto r = st_->UpsertProbedFile(ctx, *tx, libraryID, id_.serverID, f);
  if (!r) throw std::runtime_error(r.error().Message());
  if (auto c = tx->Commit(); !c) throw std::runtime_error(c.error().Message());
  return {r->ItemID, r->PartID};
}

void APIFixture::serve(std::function<listener::Handler(listener::Handler)> wrap) {
  server_ = std::make_unique<Server>(svc_);
  // A self-signed certificate for "localhost", for the tests that speak TLS.
  auto cert = listener::testing::SelfSigned();
  listener::TLSConfig tls(
      *tlsmgr::NewServerContext([cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; }));
  auto handler = server_->Handler();
  // What wrap returns is served in place of the server's handler, so a test can watch or alter
  // requests.
  if (wrap) handler = wrap(std::move(handler));
  front_ = std::make_unique<listener::testing::Front>(std::move(handler), std::move(tls));
  front_->start();
}

listener::testing::Response APIFixture::send(const Call& c) const {
  listener::testing::SocketStream s(listener::testing::Dial(port()));
  std::string req =
      c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n" + c.headers;
  // A POST, PATCH or PUT without a body still states "Content-Length: 0", while a bodiless GET
  // states no length.
  if (!c.body.empty() || c.method == "PATCH" || c.method == "POST" || c.method == "PUT")
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  req += "\r\n" + c.body;
  EXPECT_TRUE(s.write(req));
  // The reader must know of HEAD, whose answer may state a length although no body follows.
  auto r = s.readResponse(c.method == "HEAD");
  EXPECT_TRUE(r) << c.method << " " << c.target;
  // A failed read is recorded as a test failure, but the test goes on with an empty response.
  return r ? *r : listener::testing::Response{};
}

}  // namespace orvo::api::testing
