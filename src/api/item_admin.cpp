// The owner's tools for single titles: delete one media file of an item from disk and from the
// catalogue, and queue or cancel a metadata refresh of a title.
#include "api/item_admin.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <filesystem>

#include "analyze/part_assets.h"
#include "api/answers.h"
#include "api/item_admin_routes.h"
#include "api/item_lookup.h"
#include "api/media_delete.h"
#include "api/part_files.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "base/paths.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/names.h"
#include "prefs/reader.h"
#include "prefs/table.h"
#include "store/catalogue_reads.h"
#include "store/catalogue_writes.h"
#include "store/library.h"

namespace orvo::api {

namespace {

problem::Problem itemNotFound() { return problem::New(404, "not_found", "No such item"); }

base::Error queueNotRunning() { return base::Error("the scan queue is not running"); }

}  // namespace

std::string itemDisplayTitle(const store::ItemRow& item) {
  // The indexes are tested for presence, not for being above zero, so season 0 episode 3 gives
  // "S00E03". Numbers under 10 are padded to two digits.
  if (item.MetadataType == "episode" && item.GrandparentTitle && item.ParentIndex && item.Idx)
    return fmt::format("{} S{:02}E{:02}", *item.GrandparentTitle, *item.ParentIndex, *item.Idx);
  if (item.Year && *item.Year > 0) return fmt::format("{} ({})", item.Title, *item.Year);
  return item.Title;
}

std::optional<store::PartRow> resolveItemPart(const store::ItemRow& item, std::string_view partIDText) {
  if (item.Media.empty() || item.Media.front().Parts.empty()) return std::nullopt;
  if (partIDText.empty()) return item.Media.front().Parts.front();
  auto id = parseID(partIDText);
  // An id that does not parse gives nothing, just like an id that belongs to another item.
  if (!id) return std::nullopt;
  for (const auto& media : item.Media)
    for (const auto& part : media.Parts)
      if (part.ID == *id) return part;
  return std::nullopt;
}

ItemAdminRoutes::ItemAdminRoutes(const config::Config& cfg, store::CatalogueReads& reads,
                                 store::CatalogueWrites& writes, store::MetadataStore& metadata,
                                 const prefs::Reader& prefs, const ItemLookup& lookup, ItemJobs jobs,
                                 events::Bus* events, ArtworkMemo& artworkMemo, const Answers& answers)
    : cfg_(cfg),
      reads_(reads),
      writes_(writes),
      metadata_(metadata),
      prefs_(prefs),
      lookup_(lookup),
      jobs_(std::move(jobs)),
      events_(events),
      artworkMemo_(artworkMemo),
      answers_(answers) {}

// Removes in a fixed order: the media file, the files derived from it, the catalogue entry, then
// emptied ancestors, and last the event. The catalogue is touched only after the file is gone, so
// a refused or failed removal leaves the entry in place.
void ItemAdminRoutes::HandleDeleteItemPart(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  if (!prefs_.Get(r.ctx, prefs::kAllowMediaDeletion))
    return writeProblem(w, problem::New(403, "media_deletion_disabled", "Media deletion is disabled")
                               .WithDetail("Turn on “Allow media deletion” in Settings › Library first."));
  // The lookup has already written the answer when it gives nothing, so a second one must not
  // follow.
  auto found = lookup_.ItemPart(r, w, *caller.principal, PathParam(r, "partID"));
  if (!found) return;
  const auto& [item, part] = *found;
  auto lib = reads_.LibraryByID(r.ctx, item.LibraryID);
  // Two layers: a failed read is a 500, a successful read that found no library is a 404.
  if (!lib) return answers_.Internal(w, r, lib.error());
  if (!*lib) return writeProblem(w, problem::New(404, "not_found", "No such library"));

  // Every check passes before anything is removed.
  const auto outside = problem::New(409, "conflict", "File is outside this library's folders");
  if (!fileWithinLibrary(part.Path, (*lib)->Locations)) return writeProblem(w, outside);
  // The path check above compares against the library's folders first; this step works out what to
  // remove and can still refuse, as can the removal itself.
  auto target = removalTarget(part.Path, (*lib)->Locations);
  // A failure to find the target is carried into removed, so the block below answers for both
  // steps.
  base::Result<void> removed = target ? removeTarget(*target) : base::Result<void>(std::unexpected(target.error()));
  if (!removed) {
    // Answered like the failed path check above, but also logged, since the path had passed that
    // check and was refused afterwards.
    if (removed.error().Is(ErrOutsideLibrary)) {
      answers_.ReqLog(r).Warn("media file delete refused — its folder left the library",
                              {{"part", part.ID}, {"err", removed.error().Message()}});
      return writeProblem(w, outside);
    }
    if (removed.error().Is(ErrFolderReadOnly))
      return writeProblem(w, problem::New(409, "conflict", "The server cannot write to this folder")
                                 .WithDetail("Is the library folder mounted read-only?"));
    return answers_.Internal(w, r, removed.error());
  }

  // From here the media file is gone. Trouble with leftover subtitles is ignored so that the
  // catalogue is still brought up to date.
  std::error_code ignored;
  std::filesystem::remove_all(ManagedSubtitleFolder(cfg_, part.ID), ignored);
  analyze::RemovePartAssets(cfg_.AssetsDir(), cfg_.CacheDir(), part.ID);
  auto marked = writes_.RemoveParts(r.ctx, {part.ID});
  if (!marked) return answers_.Internal(w, r, marked.error());
  // Only show libraries have seasons and shows above the item that may be left empty by the
  // removal.
  if ((*lib)->Type == "show") {
    if (auto pruned = writes_.PruneEmptyAncestors(r.ctx, (*lib)->ID); !pruned)
      return answers_.Internal(w, r, pruned.error());
  }
  // A count above 0 means the item itself went with its part; 0 means it lives on with other
  // files. The event below depends on this.
  bool itemRemoved = *marked > 0;
  answers_.ReqLog(r).Info("media file deleted",
                          {{"item", item.ID}, {"part", part.ID}, {"path", part.Path}, {"itemRemoved", itemRemoved}});
  if (events_) {
    // A surviving item has only lost a file, so its streams changed. A removed one is reported as
    // an activity that carries titles and the file's base name, since the item can no longer be
    // looked up.
    if (!itemRemoved) {
      events_->Publish(events::kItemStreamsChanged, events::MakeData(boost::json::object{{"itemId", item.ID}}));
    } else {
      events_->Publish(events::kActivity, events::MakeData(boost::json::object{
                                              {"kind", "item.deleted"},
                                              {"libraryId", (*lib)->ID},
                                              {"itemId", item.ID},
                                              {"title", itemDisplayTitle(item)},
                                              {"libraryTitle", (*lib)->Title},
                                              {"detail", std::string(base::PathBase(part.Path))},
                                          }));
    }
  }
  w.WriteHeader(204);
}

// When this gives nothing, the answer has been written, so callers just return. Season and episode
// lead to their show: a request for an episode refreshes the whole show through GrandparentID.
std::optional<store::ItemRow> ItemAdminRoutes::refreshRoot(listener::Request& r, listener::ResponseWriter& w,
                                                           const auth::Principal& p) const {
  auto item = lookup_.Item(r, w, p);
  if (!item) return std::nullopt;
  std::optional<int64_t> rootID;
  if (item->MetadataType == "movie" || item->MetadataType == "show") return item;
  if (item->MetadataType == "season") rootID = item->ParentID;
  if (item->MetadataType == "episode") rootID = item->GrandparentID;
  // Empty for any other kind of item, and for a season or episode whose link to its show is
  // missing; both answer 404.
  if (!rootID) {
    writeProblem(w, itemNotFound());
    return std::nullopt;
  }
  // Read with the caller's user ID and allowed set, so the show is looked up under the same
  // principal as the item that led to it.
  auto root = reads_.ItemByID(r.ctx, p.UserID, *rootID, p.Allowed);
  if (!root) {
    answers_.Internal(w, r, root.error());
    return std::nullopt;
  }
  // The 404 is written and the empty optional is then returned as it is, which callers take as
  // "already answered".
  if (!*root) writeProblem(w, itemNotFound());
  return std::move(*root);
}

void ItemAdminRoutes::HandleRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto root = refreshRoot(r, w, *caller.principal);
  if (!root) return;
  // The job functions may be unset, so each is tested before its call, here and in the cancel
  // handler.
  if (!jobs_.EnqueueItemRefresh) return answers_.Internal(w, r, queueNotRunning());
  int64_t position = jobs_.EnqueueItemRefresh(root->LibraryID, root->ID, itemDisplayTitle(*root));
  JSONMap m;
  m["status"] = "queued";
  m["position"] = position;
  // The ID of the title queued, not always the one asked for: a request for an episode gets its
  // show's ID back. It is sent as text, while position is a number.
  m["itemId"] = std::to_string(root->ID);
  writeJSON(w, 202, SortedObject(std::move(m)));
}

void ItemAdminRoutes::HandleCancelRefreshItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto root = refreshRoot(r, w, *caller.principal);
  if (!root) return;
  // Unlike queueing, cancelling first makes sure that the library still exists.
  auto lib = reads_.LibraryByID(r.ctx, root->LibraryID);
  if (!lib) return answers_.Internal(w, r, lib.error());
  if (!*lib) return writeProblem(w, problem::New(404, "not_found", "No such library"));
  if (!jobs_.CancelItemRefresh) return answers_.Internal(w, r, queueNotRunning());
  // Takes the same library, title ID and display title as the queueing call, built from the same
  // root, so cancelling through an episode names the same show as refreshing through it.
  auto acted = jobs_.CancelItemRefresh(r.ctx, (*lib)->ID, root->ID, itemDisplayTitle(*root));
  if (!acted) return answers_.Internal(w, r, acted.error());
  // Whether the cancel did anything goes to the log alone; the client gets 204 either way.
  answers_.ReqLog(r).Info("item refresh cancel requested", {{"item", root->ID}, {"acted", *acted}});
  w.WriteHeader(204);
}

}  // namespace orvo::api
