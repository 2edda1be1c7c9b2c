#include "api/part_files.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "config/config.h"
#include "store/catalogue_reads.h"
#include "store/item_rows.h"

namespace orvo::api {

namespace {

// Downloaded subtitles carry their source and are numbered from here.
constexpr int64_t kManagedSubtitleBase = 2000;

}  // namespace

std::string ManagedSubtitleFolder(const config::Config& cfg, int64_t partID) {
  return base::JoinPath(base::JoinPath(cfg.AssetsDir(), "subtitles"), std::to_string(partID));
}

PartFiles::PartFiles(const config::Config& cfg, const base::KeptFiles& kept, store::CatalogueReads& reads,
                     QueueFolderScan queue)
    : cfg_(cfg), kept_(kept), reads_(reads), queue_(std::move(queue)) {}

base::FileStamp PartFiles::Catalogued(const store::PartRow& part) {
  return {part.SizeBytes, part.MtimeNs, part.Dev, part.Ino};
}

base::FileRule PartFiles::MediaRule(const store::PartRow& part) const {
  return base::FileRule::Media(kept_, part.Locations, Catalogued(part));
}

base::Result<base::FileRule> PartFiles::SubtitleRule(const base::Context& ctx, const store::PartRow& part,
                                                     const store::StreamRow& s) const {
  if (s.Index >= kManagedSubtitleBase && !s.Source.value_or("").empty()) {
    return base::FileRule::Managed(ManagedSubtitleFolder(cfg_, part.ID));
  }
  auto locations = reads_.LibraryLocations(ctx, part.LibraryID);
  if (!locations) return std::unexpected(locations.error());
  // A film linked in from another disk keeps its sidecars beside its real file: the folder its
  // probe found it in, never the one its path leads to now.
  return base::FileRule::Side(kept_, *locations, part.RealDir);
}

void PartFiles::Refused(const base::Logger& log, std::string_view area, std::string_view what,
                        const store::PartRow& part, const std::string& path, const base::Error& err) const {
  if (!err.Is(base::ErrLibraryFileChanged)) {
    log.Warn(fmt::format("{}: refused {}", area, what), {{"path", path}, base::Err(err)});
    return;
  }
  log.Warn(fmt::format("{}: part {} changed since its scan — scanning its folder again", area, part.ID),
           {{"path", path}});
  if (queue_) queue_(part.LibraryID, base::PathDir(part.Path));
}

void PartFiles::Refused(const base::Context& ctx, const base::Logger& log, std::string_view area, int64_t partID,
                        const base::Error& err) const {
  auto part = reads_.PartForPlayback(ctx, partID, std::nullopt);
  if (!part || !*part) {
    log.Warn(fmt::format("{}: refused part {}", area, partID), {base::Err(err)});
    return;
  }
  Refused(log, area, fmt::format("part {}", partID), **part, (*part)->Path, err);
}

}  // namespace orvo::api
