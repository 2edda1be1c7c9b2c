// The owner's library administration: create, change and delete libraries, queue and cancel
// their scans and metadata refreshes, empty their trash, the folder watcher's state and the
// folder browser of library set-up; and the one library read every user may make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/build_turns.h"
#include "api/caller.h"
#include "api/library_jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "store/library.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
class CatalogueWrites;
class MetadataStore;
}  // namespace orvo::store
namespace orvo::analysis {
class Service;
}
namespace orvo::events {
class Bus;
}

namespace orvo::api {

class Answers;

class LibraryRoutes {
 public:
  // analysis and events may be absent.
  LibraryRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::CatalogueWrites& writes,
                store::MetadataStore& metadata, LibraryJobs jobs, analysis::Service* analysis, events::Bus* events,
                const Answers& answers);

  void HandleGetLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleCreateLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandlePatchLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleDeleteLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleScan(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleScanAll(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleCancelScan(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleCancelRefreshLibrary(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleEmptyTrash(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleLibraryWatch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleFilesystem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // 409 for a folder that another library holds; anything else through internal.
  void writeLibraryError(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  void publishLibraryActivity(std::string_view kind, int64_t libraryID, const std::string& title) const;
  // Adds the new folders, removes the dropped ones with their parts, then trashes and empties
  // what they left without media.
  base::Result<void> applyLocations(const base::Context& ctx, const store::Library& lib,
                                    const std::vector<std::string>& folders);
  // Moves to the trash the library's films whose files are not at their paths, those of a disk
  // that is away included, and the seasons and shows they leave empty.
  base::Result<void> letGoOfAway(const base::Context& ctx, const store::Library& lib);

  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  store::CatalogueWrites& writes_;
  store::MetadataStore& metadata_;
  LibraryJobs jobs_;
  analysis::Service* analysis_;
  events::Bus* events_;
  const Answers& answers_;
  // Folder listings built at once, and how many more may wait: two keep most processors for
  // everyone else, and an owner's browser seldom asks for more than one at a time.
  BuildTurns listings_{2, 8};
};

}  // namespace orvo::api
