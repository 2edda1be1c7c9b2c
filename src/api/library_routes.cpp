// The owner's library administration: create, change and delete libraries, queue and cancel
// their scans and metadata refreshes, empty their trash, the folder watcher's state, and the one
// library read every user may make.
#include "api/library_routes.h"

#include <sys/stat.h>

#include <cerrno>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "analysis/service.h"
#include "api/answers.h"
#include "api/catalogue.h"
#include "api/library_admin.h"
#include "api/library_json.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/names.h"
#include "store/catalogue_reads.h"
#include "store/catalogue_writes.h"
#include "store/library.h"
#include "store/metadata_store.h"
#include "store/probed_file.h"

namespace orvo::api {

namespace {

constexpr std::string_view CreateBodyTitle = "Body must be {type:\"movie\"|\"show\", title, locations[]}";
constexpr std::string_view LanguageTitle = "language must be a BCP-47 tag (en-US)";
// How long a delete waits for a running analysis job of the library to stop, as for its scans.
constexpr std::chrono::milliseconds LibraryJobsStopLimit = std::chrono::seconds(10);

problem::Problem validationFailed(std::string_view title) {
  return problem::New(400, "validation_failed", std::string(title));
}

// A library body as decoded; nullopt from decodeLibraryBody when a known key has the wrong type.
struct LibraryBody {
  // An empty optional means the key was absent or null, which is not the same as an empty value: a
  // patch leaves an absent title alone but refuses "".
  std::optional<std::string> type, title, agent, language;
  std::optional<std::vector<std::string>> locations, providers;
  std::optional<LibrarySettingsPatch> settings;
};

// False means a wrong JSON type, not a missing key. An absent or null key answers true and leaves
// out untouched, so {"title": null} counts as no title, while {"title": 5} fails the whole body.
bool readText(const boost::json::object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// The list is taken whole or not at all: one element that is not a string fails the body, and out
// is set after the last element has passed. An empty array gives an engaged, empty list, which
// callers can tell from an absent key.
bool readTexts(const boost::json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  std::vector<std::string> texts;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
    texts.emplace_back(e.get_string());
  }
  out = std::move(texts);
  return true;
}

// A body that cannot be read, one that does not decode as an object and one with a wrongly typed
// key all give nullopt, so the routes answer them alike. Keys not named here are ignored.
std::optional<LibraryBody> decodeLibraryBody(listener::Request& r) {
  auto text = readBody(r);
  if (!text) return std::nullopt;
  auto o = decodeObject(*text);
  if (!o) return std::nullopt;
  LibraryBody b;
  if (!readText(*o, "type", b.type) || !readText(*o, "title", b.title) || !readText(*o, "agent", b.agent) ||
      !readText(*o, "language", b.language) || !readTexts(*o, "locations", b.locations) ||
      !readTexts(*o, "providers", b.providers))
    return std::nullopt;
  // Unlike the keys above, a null here is not skipped: whatever value is present goes to
  // decodeSettingsPatch, which decides whether it is acceptable.
  if (const auto* s = o->if_contains("settings")) {
    b.settings = decodeSettingsPatch(*s);
    if (!b.settings) return std::nullopt;
  }
  return b;
}

// The error for a route whose needed queue function is not set; callers pass it on as an internal
// failure, not as a fault of the request.
base::Error noQueue() { return base::Error("the scan queue is not running"); }

// The key names what n counts: "position" for one library's place in the waiting list, "libraries"
// for a scan of all. So queued("libraries", 3) holds status "queued" and libraries 3.
boost::json::object queued(std::string_view key, int64_t n) {
  JSONMap m;
  m["status"] = "queued";
  m[std::string(key)] = n;
  return SortedObject(std::move(m));
}

}  // namespace

// The configuration, the stores and answers are kept as references and must outlive this object.
// The jobs are moved in and owned. analysis and events are plain pointers that may be null, so
// each use tests them first.
LibraryRoutes::LibraryRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::CatalogueWrites& writes,
                             store::MetadataStore& metadata, LibraryJobs jobs, analysis::Service* analysis,
                             events::Bus* events, const Answers& answers)
    : cfg_(cfg),
      reads_(reads),
      writes_(writes),
      metadata_(metadata),
      jobs_(std::move(jobs)),
      analysis_(analysis),
      events_(events),
      answers_(answers) {}

// For failures of calls that may add a folder. Create and patch share it, so a folder held by
// another library gives the same 409 in both.
void LibraryRoutes::writeLibraryError(listener::ResponseWriter& w, const listener::Request& r,
                                      const base::Error& err) const {
  if (err.Is(store::ErrLocationTaken))
    return writeProblem(w, problem::New(409, "conflict", "That folder already belongs to another library"));
  answers_.Internal(w, r, err);
}

// Does nothing without an event bus. Callers publish after their store writes have succeeded, so
// listeners do not hear of a change that failed.
void LibraryRoutes::publishLibraryActivity(std::string_view kind, int64_t libraryID, const std::string& title) const {
  if (!events_) return;
  events_->Publish(events::kActivity,
                   events::MakeData(boost::json::object{{"kind", kind}, {"libraryId", libraryID}, {"title", title}}));
}

void LibraryRoutes::HandleGetLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // A caller without access gets the same problem that a delete sends for an unknown id, so the
  // reply does not reveal that the library exists.
  if (!allowsLibrary(p->Allowed, lib->ID)) return writeProblem(w, noSuchLibrary());
  writeJSON(w, 200, libraryJSON(*lib, p->IsOwner()));
}

// All checks of the body come before CreateLibrary, so a refused request leaves nothing stored.
// The event and the first scan follow, as both need the new id.
void LibraryRoutes::HandleCreateLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto body = decodeLibraryBody(r);
  // An absent type is an empty optional, which differs from both words and so is refused here. An
  // absent title counts as an empty one. Past this test, type, title and locations can be
  // dereferenced.
  if (!body || (body->type != "movie" && body->type != "show") || body->title.value_or("").empty() ||
      !body->locations || body->locations->empty())
    return writeProblem(w, validationFailed(CreateBodyTitle));
  bool metadata = !cfg_.metadata.url.empty();
  auto ids = providersFromBody(body->agent, body->providers, {"tmdb", "tvdb"}, metadata);
  if (!ids) return writeProblem(w, ids.error());
  auto language = normalizeLanguage(body->language.value_or(""));
  if (!language) return writeProblem(w, validationFailed(LanguageTitle));
  // The patch is laid over default settings, so a body without settings stores the defaults after
  // the same normalising and checking.
  auto settings = applySettingsPatch({}, body->settings.value_or(LibrarySettingsPatch{}));
  if (!settings) return writeProblem(w, settings.error());
  auto folders = cleanLocations(*body->locations, cfg_.dataDir);
  if (!folders) return writeProblem(w, folders.error());

  store::CreateLibraryParams p;
  p.Type = *body->type;
  p.Title = *body->title;
  p.Language = *language;
  p.Locations = std::move(*folders);
  p.ProviderChain = cfg_.MetadataChain(*ids);
  p.Settings = std::move(*settings);
  auto lib = writes_.CreateLibrary(r.ctx, p);
  if (!lib) return writeLibraryError(w, r, lib.error());
  publishLibraryActivity("library.created", lib->ID, lib->Title);
  // The library is already stored here, so a missing queue is logged and the reply is still 201.
  if (jobs_.Enqueue) {
    jobs_.Enqueue(lib->ID, "", "created");
  } else {
    answers_.ReqLog(r).Warn("library created without its first scan — the scan queue is not running",
                            {{"library", lib->ID}});
  }
  writeJSON(w, 201, libraryJSON(*lib, true));
}

// Keys left out of the body keep their stored values. The body's values are checked before the
// first write. Folders are then changed ahead of the other fields, because a folder held by
// another library can still fail the request.
void LibraryRoutes::HandlePatchLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  auto body = decodeLibraryBody(r);
  if (!body) return writeProblem(w, validationFailed("Invalid body"));
  if (body->title && body->title->empty()) return writeProblem(w, validationFailed("title must not be empty"));

  store::LibraryUpdate u;
  u.Title = body->title;
  if (body->language) {
    u.Language = normalizeLanguage(*body->language);
    if (!u.Language) return writeProblem(w, validationFailed(LanguageTitle));
  }
  if (body->providers || body->agent) {
    auto ids = providersFromBody(body->agent, body->providers, {}, !cfg_.metadata.url.empty());
    if (!ids) return writeProblem(w, ids.error());
    // Without a metadata service the chain would be empty: the stored one stays.
    if (auto chain = cfg_.MetadataChain(*ids); !chain.empty()) u.ProviderChain = std::move(chain);
  }
  if (body->settings) {
    // The base is the stored settings, so a patch naming one key leaves the others as they were.
    auto settings = applySettingsPatch(lib->Settings, *body->settings);
    if (!settings) return writeProblem(w, settings.error());
    u.Settings = std::move(*settings);
  }
  if (body->locations) {
    // An absent list leaves the folders alone, but an empty one would drop them all together with
    // their parts, so it is refused.
    if (body->locations->empty()) return writeProblem(w, validationFailed("a library needs at least one folder"));
    auto folders = cleanLocations(*body->locations, cfg_.dataDir);
    if (!folders) return writeProblem(w, folders.error());
    if (auto applied = applyLocations(r.ctx, *lib, *folders); !applied) return writeLibraryError(w, r, applied.error());
  }
  // Folder changes made above stay even when this fails.
  if (auto updated = writes_.UpdateLibrary(r.ctx, lib->ID, u); !updated)
    return answers_.Internal(w, r, updated.error());
  // Read again because lib was loaded before the writes; the event and the reply then show what is
  // stored now. A null result means the library was deleted in the meantime.
  auto after = reads_.LibraryByID(r.ctx, lib->ID);
  if (!after) return answers_.Internal(w, r, after.error());
  if (!*after) return writeProblem(w, noSuchLibrary());
  publishLibraryActivity("library.updated", lib->ID, (*after)->Title);
  writeJSON(w, 200, libraryJSON(**after, true));
}

// Compares the stored list with the wanted one by exact text, so folders must already be cleaned.
// With /a and /b stored and /b and /c wanted, it adds /c, leaves /b and removes /a with its parts.
// The steps stop at the first error, and nothing here undoes those already done.
base::Result<void> LibraryRoutes::applyLocations(const base::Context& ctx, const store::Library& lib,
                                                 const std::vector<std::string>& folders) {
  auto has = [](const std::vector<std::string>& list, const std::string& f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  // Adding comes first: if a new folder belongs to another library, the error returns before any
  // stored folder or part has been removed.
  for (const auto& f : folders)
    if (!has(lib.Locations, f))
      if (auto added = writes_.AddLocation(ctx, lib.ID, f); !added) return added;
  bool removed = false;
  for (const auto& f : lib.Locations) {
    if (has(folders, f)) continue;
    removed = true;
    if (auto gone = writes_.DeleteLocation(ctx, lib.ID, f); !gone) return gone;
    auto parts = writes_.PartsUnderPrefix(ctx, lib.ID, f);
    if (!parts) return std::unexpected(parts.error());
    if (!parts->empty())
      if (auto r = writes_.RemoveParts(ctx, *parts); !r) return std::unexpected(r.error());
  }
  // When folders were only added, nothing can have lost its media, so pruning and emptying are
  // skipped and no queue function is needed.
  if (!removed) return {};
  // Pruning must come before emptying, so that parents left empty by the removed parts are in the
  // trash when it is emptied.
  if (auto pruned = writes_.PruneEmptyAncestors(ctx, lib.ID); !pruned) return std::unexpected(pruned.error());
  if (!jobs_.EmptyTrash) return std::unexpected(noQueue());
  if (auto emptied = jobs_.EmptyTrash(ctx, lib.ID); !emptied) return std::unexpected(emptied.error());
  return {};
}

// Work on the library is stopped before its rows are deleted. The artwork goes last, because the
// item ids it needs come from the result of the delete.
void LibraryRoutes::HandleDeleteLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto id = parseID(PathParam(r, "libraryID"));
  if (!id) return writeProblem(w, noSuchLibrary());
  std::string title;
  // The title is read now because the event needs it after the row is gone. A failed read does not
  // stop the delete; the event then carries an empty title.
  if (auto lib = reads_.LibraryByID(r.ctx, *id); lib && *lib) title = (*lib)->Title;
  if (jobs_.CancelLibrary) jobs_.CancelLibrary(r.ctx, *id);
  // After the scans, which could still hand it new parts of the library.
  if (analysis_) analysis_->CancelLibrary(r.ctx, *id, LibraryJobsStopLimit);
  auto deleted = writes_.DeleteLibrary(r.ctx, *id);
  if (!deleted) return answers_.Internal(w, r, deleted.error());
  if (!deleted->Found) return writeProblem(w, noSuchLibrary());
  if (jobs_.RemoveItemAssets)
    for (int64_t item : deleted->ItemIDs) jobs_.RemoveItemAssets(item);
  publishLibraryActivity("library.deleted", *id, title);
  w.WriteHeader(204);
}

void LibraryRoutes::HandleScan(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // An empty or undecodable body is a full scan.
  std::string subtree;
  // Only a non-empty string under "path" narrows the scan; a path of another type is passed over
  // and the whole library is scanned. A path outside the library's folders is refused rather than
  // widened to a full scan.
  if (auto text = readBody(r))
    if (auto o = decodeObject(*text))
      if (const auto* p = o->if_contains("path"); p && p->is_string() && !p->get_string().empty()) {
        auto within = scanPathWithin(std::string_view(p->get_string()), lib->Locations);
        if (!within) return writeProblem(w, within.error());
        subtree = std::move(*within);
      }
  if (!jobs_.Enqueue) return answers_.Internal(w, r, noQueue());
  writeJSON(w, 202, queued("position", jobs_.Enqueue(lib->ID, subtree, "manual")));
}

void LibraryRoutes::HandleScanAll(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // Both outcomes that queue nothing, no function and a failed call, answer an internal error; on
  // success the reply carries the number of libraries queued.
  if (!jobs_.EnqueueAll) return answers_.Internal(w, r, noQueue());
  auto n = jobs_.EnqueueAll(r.ctx, "manual");
  if (!n) return answers_.Internal(w, r, n.error());
  answers_.ReqLog(r).Info("scan of every library requested", {{"libraries", *n}});
  writeJSON(w, 202, queued("libraries", *n));
}

void LibraryRoutes::HandleCancelScan(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // An absent function counts as nothing cancelled. The reply is 204 either way, so cancelling
  // when no scan is there is not an error; only the log tells the two apart.
  bool acted = jobs_.CancelScan && jobs_.CancelScan(r.ctx, lib->ID);
  answers_.ReqLog(r).Info("scan cancel requested", {{"library", lib->ID}, {"acted", acted}});
  w.WriteHeader(204);
}

void LibraryRoutes::HandleRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // Tested before the refresh is requested, so that without a queue no refresh is recorded as
  // pending with no scan to follow it.
  if (!jobs_.Enqueue) return answers_.Internal(w, r, noQueue());
  auto pending = metadata_.RequestLibraryRefresh(r.ctx, lib->ID);
  if (!pending) return answers_.Internal(w, r, pending.error());
  if (events_)
    events_->Publish(events::kStatus,
                     events::MakeData(boost::json::object{
                         {"kind", "metadata.refresh"}, {"libraryId", lib->ID}, {"pending", *pending}}));
  // The refresh needs a scan of the whole library, hence the empty subtree. The reason "refresh"
  // sets this job apart from manual scans.
  writeJSON(w, 202, queued("position", jobs_.Enqueue(lib->ID, "", "refresh")));
}

void LibraryRoutes::HandleCancelRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // The queued scan is cancelled before the pending refreshes are cleared. Whether there was one
  // affects only the log, while a failure to clear fails the request.
  bool scan = jobs_.CancelRefreshScan && jobs_.CancelRefreshScan(r.ctx, lib->ID);
  auto cleared = jobs_.CancelLibraryRefresh ? jobs_.CancelLibraryRefresh(r.ctx, *lib)
                                            : metadata_.ClearLibraryRefresh(r.ctx, lib->ID);
  if (!cleared) return answers_.Internal(w, r, cleared.error());
  answers_.ReqLog(r).Info("library refresh cancel requested",
                          {{"library", lib->ID}, {"scan", scan}, {"cleared", *cleared}});
  w.WriteHeader(204);
}

// Looks at the path of each part of the library on disk, so the time it takes grows with the
// number of files. Parts are collected first and removed in one call.
base::Result<void> LibraryRoutes::letGoOfAway(const base::Context& ctx, const store::Library& lib) {
  auto parts = writes_.PartsByLibrary(ctx, lib.ID);
  if (!parts) return base::Fail(parts.error());
  std::vector<int64_t> away;
  for (const auto& [path, part] : *parts) {
    // Only a file that is not there: one that cannot be looked at now (no permission, a stale
    // mount) may be there.
    struct stat st;
    // errno is read straight after stat, before another call can change it. ENOTDIR counts as gone
    // too: for /a/b/c.mkv it means that /a or /a/b is now a plain file. With EACCES or ESTALE the
    // part stays.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) away.push_back(part.PartID);
  }
  if (away.empty()) return {};
  if (auto r = writes_.RemoveParts(ctx, away); !r) return base::Fail(r.error());
  // Only shows have seasons above their parts that may now be empty; other libraries need no
  // pruning.
  if (lib.Type != "show") return {};
  if (auto r = writes_.PruneEmptyAncestors(ctx, lib.ID); !r) return base::Fail(r.error());
  return {};
}

void LibraryRoutes::HandleEmptyTrash(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto lib = libraryOfPath(r, w, reads_, answers_);
  if (!lib) return;
  // Refused while a scan runs or waits, as it works on the same items. If the function is absent,
  // this test is skipped.
  if (jobs_.LibraryBusy && jobs_.LibraryBusy(lib->ID))
    return writeProblem(
        w, problem::New(409, "conflict", "A scan of this library is running — try again when it finishes"));
  // Tested before parts are let go, so nothing is moved to the trash when there is no way to empty
  // it.
  if (!jobs_.EmptyTrash) return answers_.Internal(w, r, noQueue());
  // The owner's own emptying lets go of films whose disk is away too, which no scan removes.
  if (auto let = letGoOfAway(r.ctx, *lib); !let) return answers_.Internal(w, r, let.error());
  // Runs after letGoOfAway so that what was just moved to the trash goes in the same request and
  // is part of the count in the reply.
  auto removed = jobs_.EmptyTrash(r.ctx, lib->ID);
  if (!removed) return answers_.Internal(w, r, removed.error());
  answers_.ReqLog(r).Info("trash emptied on request", {{"library", lib->ID}, {"items", *removed}});
  writeJSON(w, 200, boost::json::object{{"removed", *removed}});
}

void LibraryRoutes::HandleLibraryWatch(listener::Request&, listener::ResponseWriter& w, const Caller&) {
  // Without a watcher the default status answers: enabled false and both counts 0, still with a
  // 200.
  WatchStatus s = jobs_.Watch ? jobs_.Watch() : WatchStatus{};
  JSONMap m;
  m["enabled"] = s.Enabled;
  m["folders"] = s.Folders;
  m["libraries"] = s.Libraries;
  // error and missing appear only when there is something to report, so a client must treat their
  // absence as no error and no missing folders.
  if (!s.Error.empty()) m["error"] = s.Error;
  if (s.Missing > 0) m["missing"] = s.Missing;
  writeJSON(w, 200, SortedObject(std::move(m)));
}

}  // namespace orvo::api
