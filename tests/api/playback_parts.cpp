/*
 * Builds the scanner, transcode manager, profile registry and reidentifier in place over one
 * fixture's store, bus and folders, then points the fixture's services at them. Wiring has to come
 * before scanning, since the scan helper dereferences the scanner that wiring creates. Requests
 * then reach the parts through pointers and callbacks kept in the services.
 */
#include "playback_parts.h"

namespace orvo::api::testing {

void PlaybackParts::wire(APIFixture& f) {
  prefs.emplace(f.st());
  scan.emplace(scanner::Deps{.Store = f.st(),
                             .Tools = tools,
                             .Prefs = *prefs,
                             .ServerID = f.id().serverID,
                             .FfprobePath = "ffprobe",
                             .AssetsDir = f.cfg().AssetsDir(),
                             .CacheDir = f.cfg().CacheDir(),
                             .Kept = &f.kept()});
  manager.emplace(transcode::ManagerOptions{.Ffmpeg = "ffmpeg",
                                            .TempDir = f.cfg().TranscodeDir(),
                                            .Bus = &f.bus(),
                                            .Prefs = *prefs,
                                            .Log = *f.services().log,
                                            .Tools = tools});
  manager->DataDir = f.dataDir();
  manager->ProbeFilters(base::Context());
  profiles.emplace(decision::LoadRegistry("").value());
  Services& svc = f.services();
  // The services get raw pointers into this object's optionals, and the callbacks capture this, so
  // the object must stay in place while requests are served.
  svc.tm = &*manager;
  svc.profiles = &*profiles;
  svc.analyzePart = [this](const base::Context& ctx, int64_t partID) { return scan->AnalyzePart(ctx, partID); };
  reidentifier.emplace(*scan, nullptr, scanner::ReidentifyLimits{.FailedFor = std::chrono::milliseconds(0)});
  // The lambda takes no stop token, so cancelling running is what ends it; the destructor does
  // that before the jthread member joins.
  reidentifying = std::jthread([this] { reidentifier->Run(running); });
  svc.jobs.ReidentifyForPlay = [this](const base::Context& ctx, int64_t partID, int64_t libraryID,
                                      std::chrono::milliseconds limit) {
    return reidentifier->Reidentify(ctx, partID, libraryID, limit);
  };
}

std::optional<store::Library> PlaybackParts::scanFilms(APIFixture& f, const std::string& folder) {
  store::CreateLibraryParams p;
  p.Type = "movie";
  p.Title = "Films";
  p.Locations = {folder};
  auto lib = f.st().CreateLibrary(base::Context(), p);
  // A scan error drops the library row's value and gives nullopt, just like a failed creation.
  if (!lib || scan->Scan(base::Context(), *lib, "").err) return std::nullopt;
  return *lib;
}

}  // namespace orvo::api::testing
