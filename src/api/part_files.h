// The files a part's playback opens, each under its rule: the media file as the scan catalogued
// it, a sidecar subtitle inside its library or beside the real media file, a downloaded subtitle
// in the part's own folder. A media file that changed since its scan is answered as missing, and
// a scan of its folder is queued, so that the file is catalogued afresh and plays again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/library_file.h"
#include "base/log.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
struct PartRow;
struct StreamRow;
}  // namespace orvo::store

namespace orvo::api {

// Queues a scan of one folder of a library.
using QueueFolderScan = std::function<void(int64_t libraryID, const std::string& folder)>;

// The folder of a part's downloaded subtitles under the assets folder.
std::string ManagedSubtitleFolder(const config::Config& cfg, int64_t partID);

class PartFiles {
 public:
  // queue may be absent: nothing is queued then.
  PartFiles(const config::Config& cfg, store::CatalogueReads& reads, QueueFolderScan queue);

  // The rule of the part's media file.
  base::FileRule MediaRule(const store::PartRow& part) const;
  // The rule of the file of a sidecar or downloaded subtitle stream of the part.
  base::Result<base::FileRule> SubtitleRule(const base::Context& ctx, const store::PartRow& part,
                                            const store::StreamRow& s) const;
  // Logs a file of the part that its rule did not admit (what: the log's subject, "part 7");
  // for a media file that changed since its scan, queues a scan of the part's folder.
  void Refused(const base::Logger& log, std::string_view area, std::string_view what, const store::PartRow& part,
               const std::string& path, const base::Error& err) const;
  // The same for the media file of a part known by its id, read afresh.
  void Refused(const base::Context& ctx, const base::Logger& log, std::string_view area, int64_t partID,
               const base::Error& err) const;

 private:
  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  QueueFolderScan queue_;
};

}  // namespace orvo::api
