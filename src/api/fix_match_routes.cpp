// Fix Match: the owner searches the library's metadata providers for the right title and applies
// the chosen canonical identity to a film or show.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <cstdlib>

#include "api/answers.h"
#include "api/artwork.h"
#include "api/catalogue.h"
#include "api/item_admin_routes.h"
#include "api/item_json.h"
#include "api/item_lookup.h"
#include "api/library_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "base/text.h"
#include "config/config.h"
#include "scanner/matching.h"
#include "store/catalogue_reads.h"
#include "store/library.h"
#include "store/metadata_store.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

constexpr std::size_t MatchBodyLimit = 4096;
// Both ends are accepted: 1870 and 2100 pass, 1869 and 2101 are refused.
constexpr int64_t FirstYear = 1870, LastYear = 2100;

// Shared by several cases, so a caller cannot tell a missing library or an item of the wrong type
// from each other by the reply.
problem::Problem noItemToMatch() { return problem::New(404, "not_found", "No such item"); }

problem::Problem invalidMatch(std::string title) { return problem::New(400, "validation_failed", std::move(title)); }

void writeMatchingOff(listener::ResponseWriter& w) {
  writeProblem(w,
               problem::New(409, "conflict", "Metadata matching is off for this library").WithDetail("matching_off"));
}

void writeUpstream(listener::ResponseWriter& w, const base::Error& err) {
  writeProblem(w,
               problem::New(502, "upstream_failed", "The metadata provider did not answer").WithDetail(err.Message()));
}

// A 32-bit score as JSON writes it: its shortest single-precision text, not the wider double.
double scoreValue(float score) {
  // Widening 0.1f directly would print as 0.10000000149011612. The shortest text that still
  // identifies the float is "0.1", and parsing that as a double gives a value that prints as 0.1
  // again.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score);
  // The text is copied into a string because to_chars writes no terminating zero and strtod needs
  // one.
  return ec == std::errc() ? std::strtod(std::string(buf, end).c_str(), nullptr) : double(score);
}

json::object candidateJSON(const scanner::ChainCandidate& c) {
  JSONMap m;
  m["guid"] = c.guid;
  m["type"] = c.type;
  m["title"] = c.title;
  // An unknown year is written as null, so the key is there for every candidate; summary and
  // posterUrl are dropped when absent or empty.
  m["year"] = c.year ? json::value(*c.year) : json::value(nullptr);
  m["score"] = scoreValue(c.score);
  if (c.summary && !c.summary->empty()) m["summary"] = *c.summary;
  if (c.posterUrl && !c.posterUrl->empty()) m["posterUrl"] = *c.posterUrl;
  json::array ids;
  // Absent external ids count as an empty list, so the reply carries an array either way.
  for (const auto& e : c.externalIds.value_or(std::vector<provider::gen::ExternalId>{}))
    ids.push_back(json::object{{"id", e.id}, {"provider", e.provider}});
  m["externalIds"] = std::move(ids);
  m["sources"] = json::array(c.Sources.begin(), c.Sources.end());
  return SortedObject(std::move(m));
}

}  // namespace

// The common start of both handlers. An empty result means the reply has already been written, so
// the caller must return without writing another.
std::optional<std::pair<store::ItemRow, store::Library>> ItemAdminRoutes::fixMatchTarget(
    listener::Request& r, listener::ResponseWriter& w, const auth::Principal& p) const {
  auto item = lookup_.Item(r, w, p);
  if (!item) return std::nullopt;
  // Only films and shows can be matched; any other type, such as an episode, is answered as if
  // there were no such item.
  if (item->MetadataType != "movie" && item->MetadataType != "show") {
    writeProblem(w, noItemToMatch());
    return std::nullopt;
  }
  auto lib = reads_.LibraryByID(r.ctx, item->LibraryID);
  // Two levels to test: the outer result fails when the read fails, which is an internal error,
  // while the inner one is empty when the library does not exist, which is a 404.
  if (!lib) {
    answers_.Internal(w, r, lib.error());
    return std::nullopt;
  }
  if (!*lib) {
    writeProblem(w, noItemToMatch());
    return std::nullopt;
  }
  return std::pair{std::move(*item), std::move(**lib)};
}

// The three jobs are tested before MatchBase is called, since calling an unset one would fail. The
// handlers rely on this check before they call MatchCandidates or ApplyChosenMatch. An empty base
// for the library means matching is off.
bool ItemAdminRoutes::matchingOn(const store::Library& library) const {
  return jobs_.MatchBase && jobs_.MatchCandidates && jobs_.ApplyChosenMatch && !jobs_.MatchBase(library).empty();
}

void ItemAdminRoutes::HandleItemMatches(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto target = fixMatchTarget(r, w, *caller.principal);
  if (!target) return;
  const auto& [item, lib] = *target;
  if (!matchingOn(lib)) return writeMatchingOff(w);

  std::string title(base::TrimSpace(queryValue(r, "title")));
  bool titleGiven = !title.empty();
  if (!titleGiven) title = item.Title;
  std::optional<int64_t> year;
  // The item's own year is used only with the item's own title. With ?title=Heat and no year the
  // search has no year; with neither parameter it uses the item's title and year; with a blank
  // ?year= it uses the item's title and no year.
  if (queryValues(r, "year").empty()) {
    if (!titleGiven) year = item.Year;
  } else if (std::string text(base::TrimSpace(queryValue(r, "year"))); !text.empty()) {
    // Text that is not a decimal number and a number out of range get the same 400, tied to the
    // year field.
    auto n = base::ParseDecimal(text);
    if (!n || *n < FirstYear || *n > LastYear)
      return writeProblem(w, invalidMatch("Year must be a four-digit year").WithField("year"));
    year = *n;
  }
  std::string language(base::TrimSpace(queryValue(r, "language")));
  if (language.empty()) language = lib.Language;

  auto candidates = jobs_.MatchCandidates(r.ctx, lib, item.MetadataType, title, year, language);
  if (!candidates) {
    // The job can still report matching as off after the check above has passed; that is a 409
    // like the earlier one, while other errors are logged and answered with 502.
    if (candidates.error().Is(scanner::ErrMatchingOff)) return writeMatchingOff(w);
    answers_.ReqLog(r).Warn("fix match search failed", {{"item", item.ID}, base::Err(candidates.error())});
    return writeUpstream(w, candidates.error());
  }
  auto current = metadata_.ItemProviderGUID(r.ctx, item.ID);
  if (!current) return answers_.Internal(w, r, current.error());

  std::vector<std::string> providers = providersOf(lib.ProviderChain);
  // Echoes the values actually searched with, after the defaults were filled in, so the client can
  // show them. The first provider of the chain stands alone under "provider" beside the full list.
  JSONMap query;
  query["title"] = title;
  query["year"] = year ? json::value(*year) : json::value(nullptr);
  query["language"] = language;
  query["provider"] = providers.front();
  query["providers"] = json::array(providers.begin(), providers.end());
  json::array list;
  for (const auto& c : *candidates) list.push_back(candidateJSON(c));
  JSONMap m;
  m["query"] = SortedObject(std::move(query));
  // An item without a provider identity has null here rather than an empty string.
  m["current"] = current->empty() ? json::value(nullptr) : json::value(*current);
  m["candidates"] = std::move(list);
  writeJSON(w, 200, SortedObject(std::move(m)));
}

void ItemAdminRoutes::HandleApplyItemMatch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto target = fixMatchTarget(r, w, *caller.principal);
  if (!target) return;
  const auto& [item, lib] = *target;
  // One reply for three failures: a body that cannot be read within the limit, one that is not a
  // JSON object, and a guid that is missing or not a string.
  const auto badBody = invalidMatch("Body must be JSON with a guid");
  auto body = readBody(r, MatchBodyLimit);
  if (!body) return writeProblem(w, badBody);
  auto o = decodeObject(*body);
  const json::value* g = o ? o->if_contains("guid") : nullptr;
  if (!g || !g->is_string()) return writeProblem(w, badBody);
  std::string guid(base::TrimSpace(std::string_view(g->get_string())));
  if (!isCanonicalGUID(guid))
    return writeProblem(
        w, invalidMatch("guid must be a canonical orvo://{movie|show}/{tmdb|tvdb}-{id}").WithField("guid"));
  if (!guid.starts_with("orvo://" + item.MetadataType + "/"))
    return writeProblem(
        w, invalidMatch("guid names a different kind of title than this " + item.MetadataType).WithField("guid"));
  // Tested after the body, so a malformed guid gets its 400 even where matching is off.
  if (!matchingOn(lib)) return writeMatchingOff(w);

  auto winner = jobs_.ApplyChosenMatch(r.ctx, lib, item.ID, guid);
  if (!winner) {
    if (winner.error().Is(scanner::ErrMatchingOff)) return writeMatchingOff(w);
    // The job may refuse the item itself, which is answered with the same 404 as an item of the
    // wrong type.
    if (winner.error().Is(scanner::ErrNotMatchable)) return writeProblem(w, noItemToMatch());
    answers_.ReqLog(r).Warn("fix match apply failed", {{"item", item.ID}, {"guid", guid}, base::Err(winner.error())});
    return writeUpstream(w, winner.error());
  }
  const auto& p = caller.principal;
  // Reads the item back by the id the job returned, not by item.ID, and with the caller's user id
  // and grants, so the reply shows the state after the match was applied.
  auto row = reads_.ItemByID(r.ctx, p->UserID, *winner, p->Allowed);
  if (!row) return answers_.Internal(w, r, row.error());
  // The read worked but found no row for the id just returned, so this is an internal error and
  // not a 404.
  if (!*row) return answers_.Internal(w, r, base::Error("fix match winner vanished"));
  writeItemReply(w, Artwork(cfg_.AssetsDir(), &artworkMemo_), **row, true);
}

}  // namespace orvo::api
