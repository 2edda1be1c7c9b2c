// The catalogue read routes of client apps: libraries, item detail, children, next-up, home
// hubs, search, providers and lookup by canonical GUID.
#include "api/catalogue_routes.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <limits>

#include "api/answers.h"
#include "api/browse_query.h"
#include "api/catalogue.h"
#include "api/item_json.h"
#include "api/item_lookup.h"
#include "api/library_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/shuffle_ahead.h"
#include "auth/principal.h"
#include "base/text.h"
#include "config/config.h"
#include "prefs/keys.h"
#include "prefs/reader.h"
#include "store/catalogue_reads.h"
#include "store/item_rows.h"
#include "store/library.h"

namespace orvo::api {

namespace {

constexpr int64_t ChildrenDefaultLimit = 50;
constexpr int64_t ChildrenMaxLimit = 200;
constexpr int64_t SearchDefaultLimit = 30;
constexpr int64_t SearchMaxLimit = 100;
constexpr int64_t HubLimit = 20;
// 604,800,000 ms, the factor that turns the continue-watching preference from weeks into the unit
// of the clock value it is subtracted from.
constexpr int64_t MsPerWeek = 7LL * 24 * 60 * 60 * 1000;

// Children's offset: a decimal value, 0 when absent, not a number or negative; digits past the
// 64-bit range count as the largest value.
int64_t childrenOffset(std::string_view text) {
  // A parsed value is raised to 0 at least, so "-5" gives 0. When parsing gives nothing, the
  // digits decide: "99999999999999999999" becomes the largest int64, which asks for a page past
  // the end instead of repeating the first one, while "abc" gives 0.
  if (auto n = base::ParseDecimal(text)) return std::max<int64_t>(*n, 0);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  bool allDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  return allDigits ? std::numeric_limits<int64_t>::max() : 0;
}

// Text that does not parse takes def, and a parsed number is pulled into the range instead of
// being refused. For children "500" gives 200 and "0" stays 0; for search "0" becomes 1.
int64_t clampedLimit(std::string_view text, int64_t def, int64_t min, int64_t max) {
  auto n = base::ParseDecimal(text);
  return n ? std::clamp(*n, min, max) : def;
}

// The metadata service base: the configured URL without one trailing "/".
std::string metadataBase(const config::Config& cfg) {
  std::string base = cfg.metadata.url;
  // ends_with is false for an empty string, so pop_back never runs on one and an unconfigured URL
  // stays empty, which HandleListProviders tests for.
  if (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

// The referenced objects must outlive this one: the members keep references, and the generation
// callback given to ShuffleAhead captures the catalogue reads by reference too.
CatalogueRoutes::CatalogueRoutes(const config::Config& cfg, store::CatalogueReads& reads, const prefs::Reader& prefs,
                                 ItemLookup& items, ArtworkMemo& artworkMemo, const Answers& answers, base::Logger log)
    : cfg_(cfg),
      reads_(reads),
      prefs_(prefs),
      items_(items),
      artworkMemo_(artworkMemo),
      answers_(answers),
      log_(std::move(log)),
      shuffles_(std::make_unique<ShuffleAhead>([&reads] { return reads.CatalogueGeneration(); }, ClockSeed,
                                               ShuffleAhead::Options{})) {}

// Defined here because the header only forward-declares ShuffleAhead, and destroying the
// unique_ptr needs the complete type.
CatalogueRoutes::~CatalogueRoutes() = default;

Artwork CatalogueRoutes::artwork() const { return Artwork(cfg_.AssetsDir(), &artworkMemo_); }

void CatalogueRoutes::HandleListLibraries(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto libs = reads_.Libraries(r.ctx);
  if (!libs) return answers_.Internal(w, r, libs.error());
  boost::json::array items;
  // The Visibility setting is not applied here, so a library left out of home and search still
  // appears in this list for a principal who is allowed it.
  for (const auto& lib : *libs)
    if (allowsLibrary(p->Allowed, lib.ID)) items.push_back(libraryJSON(lib, p->IsOwner()));
  // Counted before the call below, since the order in which its arguments are evaluated is not
  // fixed and items is moved from there.
  auto n = int64_t(items.size());
  writeJSON(w, 200, listJSON(std::move(items), wholeList(n)));
}

void CatalogueRoutes::HandleItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  // The lookup gets the writer as well, and an empty result ends the handler with nothing more
  // written. The other item handlers here rely on the same arrangement.
  auto item = items_.Item(r, w, *p);
  if (!item) return;
  writeItemReply(w, artwork(), *item, p->IsOwner());
}

void CatalogueRoutes::HandleItemChildren(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto item = items_.Item(r, w, *p);
  if (!item) return;
  int64_t offset = childrenOffset(queryValue(r, "offset"));
  int64_t limit = clampedLimit(queryValue(r, "limit"), ChildrenDefaultLimit, 0, ChildrenMaxLimit);
  // These types have no children, so the store is not asked. The empty page still echoes the
  // offset and limit as they were resolved, not as the client sent them.
  if (item->MetadataType == "movie" || item->MetadataType == "episode")
    return writeJSON(w, 200, listJSON({}, ListMeta{offset, limit, 0, std::nullopt}));
  bool newestFirst = false;
  if (item->MetadataType == "season") {
    // The episode order is a setting of the library, so a season needs this extra read. A library
    // that is no longer found is no error here: newestFirst stays false.
    auto lib = reads_.LibraryByID(r.ctx, item->LibraryID);
    if (!lib) return answers_.Internal(w, r, lib.error());
    newestFirst = *lib && (*lib)->Settings.EpisodeSorting == "newest";
  }
  auto page = reads_.ListChildren(r.ctx, p->UserID, item->ID, p->Allowed, newestFirst, offset, limit);
  if (!page) return answers_.Internal(w, r, page.error());
  writeItemListReply(w, artwork(), page->Items, ListMeta{offset, limit, page->Total, std::nullopt});
}

void CatalogueRoutes::HandleItemNextUp(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto item = items_.Item(r, w, *p);
  if (!item) return;
  // Next-up is defined for shows and seasons alone; for other types 204 says that there is nothing
  // to offer, not that the request was wrong.
  if (item->MetadataType != "show" && item->MetadataType != "season") return w.WriteHeader(204);
  auto card = reads_.NextUpFor(r.ctx, p->UserID, item->ID, item->MetadataType == "season");
  // The result has two layers: a failed read answers 500, while a successful read without a card
  // means nothing is next and answers 204. The card may be dereferenced only after both tests.
  if (!card) return answers_.Internal(w, r, card.error());
  if (!*card) return w.WriteHeader(204);
  writeOnDeckReply(w, artwork(), **card);
}

void CatalogueRoutes::HandleHomeHubs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto all = reads_.Libraries(r.ctx);
  if (!all) return answers_.Internal(w, r, all.error());
  auto visible = visibleLibraries(*all, p->Allowed, Purpose::Home);

  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // With a preference of 2 weeks the cutoff lies 1,209,600,000 ms before now. The preference is
  // read on each request, so a change takes effect without a restart.
  int64_t cutoff = now - prefs_.Get(r.ctx, prefs::kContinueWatchingWeeks) * MsPerWeek;
  std::vector<int64_t> ids;
  for (const auto& lib : visible) ids.push_back(lib.ID);
  auto cards = reads_.ContinueWatching(r.ctx, p->UserID, ids, cutoff, prefs_.Get(r.ctx, prefs::kContinueWatchingLimit));
  if (!cards) return answers_.Internal(w, r, cards.error());

  // Each hub's keys in byte order.
  std::string text;
  // Room for the cards, a full hub per library and one item more for the frame: 10 cards and 3
  // libraries reserve 71 times ReplyBytesPerItem. It is an estimate to spare regrowth, not a
  // limit.
  text.reserve(ReplyBytesPerItem * (cards->size() + HubLimit * visible.size() + 1));
  base::JSONWriter o(text, true);
  Artwork art = artwork();
  o.BeginObject();
  o.Key("items").BeginArray();
  o.BeginObject();
  o.Key("id").Value("continue-watching");
  o.Key("items");
  writeOnDeckItems(o, art, *cards);
  o.Key("title").Value("Continue Watching");
  o.EndObject();
  for (const auto& lib : visible) {
    // One read per library, so that each hub is filled up to HubLimit by itself. The reply is
    // still only in text at this point, so a failing read can answer 500 without a half-sent list
    // before it.
    auto items = reads_.HubItems(r.ctx, p->UserID, "recently-added", std::vector<int64_t>{lib.ID}, HubLimit);
    if (!items) return answers_.Internal(w, r, items.error());
    o.BeginObject();
    o.Key("id").Value("recently-added:" + std::to_string(lib.ID));
    o.Key("items");
    writeItems(o, art, *items);
    o.Key("libraryId").Value(std::to_string(lib.ID));
    o.Key("libraryTitle").Value(lib.Title);
    o.Key("libraryType").Value(lib.Type);
    o.Key("title").Value("Recently Added in " + lib.Title);
    o.EndObject();
  }
  o.EndArray();
  o.Key("meta");
  // The one added is the continue-watching hub, which is written even when it holds no cards. With
  // 3 visible libraries the list has 4 hubs.
  writeListMeta(o, wholeList(int64_t(visible.size()) + 1));
  o.EndObject();
  writeJSONText(w, 200, std::move(text));
}

void CatalogueRoutes::HandleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  // Tested before freeTextQuery so that a missing q gets its own message, apart from a query of
  // white space, which goes on to the search.
  if (queryValue(r, "q").empty()) return writeProblem(w, problem::New(400, "validation_failed", "q is required"));
  // A query of white space only is accepted and finds nothing.
  auto q = freeTextQuery(r, "q");
  if (!q) return writeProblem(w, q.error());
  int64_t limit = clampedLimit(queryValue(r, "limit"), SearchDefaultLimit, 1, SearchMaxLimit);
  auto all = reads_.Libraries(r.ctx);
  if (!all) return answers_.Internal(w, r, all.error());
  auto items = reads_.SearchItems(r.ctx, p->UserID, *q, visibleLibraryIDs(*all, p->Allowed, Purpose::Search), limit);
  if (!items) return answers_.Internal(w, r, items.error());
  // The total is the number of items returned, at most limit, and not the number of matches in the
  // store.
  auto n = int64_t(items->size());
  writeItemListReply(w, artwork(), *items, ListMeta{0, limit, n, std::nullopt});
}

void CatalogueRoutes::HandleListProviders(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  std::string base = metadataBase(cfg_);
  if (base.empty()) return writeJSON(w, 200, listJSON({}, wholeList(0)));
  boost::json::array items;
  // The count in the list meta below is written out as 2, so it has to change together with this
  // list.
  for (auto [id, title, isDefault] : {std::tuple{"tmdb", "TMDB", true}, std::tuple{"tvdb", "TVDB", false}}) {
    JSONMap m;
    m["id"] = id;
    m["title"] = title;
    m["baseUrl"] = base + "/" + id;
    m["default"] = isDefault;
    items.push_back(SortedObject(std::move(m)));
  }
  writeJSON(w, 200, listJSON(std::move(items), ListMeta{0, 2, 2, std::nullopt}));
}

void CatalogueRoutes::HandleItemLookup(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  std::string guid = queryValue(r, "guid");
  if (!isCanonicalGUID(guid))
    return writeProblem(w, problem::New(400, "validation_failed", "guid must be a canonical orvo:// id"));
  auto all = reads_.Libraries(r.ctx);
  if (!all) return answers_.Internal(w, r, all.error());
  // The search purpose applies here, so a library hidden from home alone can still be matched,
  // while one hidden from home and search cannot.
  auto scope = visibleLibraryIDs(*all, p->Allowed, Purpose::Search);

  std::string seasonText = queryValue(r, "season"), episodeText = queryValue(r, "episode");
  base::Result<std::vector<store::ItemRow>> items;
  // Either parameter turns this into an episode lookup, and then both must be valid: season=2
  // alone is refused, while season=0 with episode=1 passes.
  if (!seasonText.empty() || !episodeText.empty()) {
    auto season = base::ParseDecimal(seasonText), episode = base::ParseDecimal(episodeText);
    if (!season || !episode || *season < 0 || *episode < 0)
      return writeProblem(
          w, problem::New(400, "validation_failed", "season and episode must both be non-negative integers"));
    // The GUID names the show that the season and episode numbers count within, so a canonical
    // movie, season or episode GUID is refused here although it passed the first test.
    if (!guid.starts_with("orvo://show/"))
      return writeProblem(w, problem::New(400, "validation_failed", "season/episode lookups take a orvo://show/ guid"));
    items = reads_.EpisodesByShowGUID(r.ctx, p->UserID, guid, *season, *episode, scope);
  } else {
    items = reads_.ItemsByCanonicalGUID(r.ctx, p->UserID, guid, scope);
  }
  if (!items) return answers_.Internal(w, r, items.error());
  auto n = int64_t(items->size());
  writeItemListReply(w, artwork(), *items, wholeList(n));
}

}  // namespace orvo::api
