// The files a part's playback opens, each under its rule: the media file as the scan catalogued
// it (the very file its probe read), a sidecar subtitle inside its library or in the real folder
// of the media file as the scan recorded it, a downloaded subtitle in the part's own folder. A
// media file that changed since its scan is answered as missing, and a scan of its folder is
// queued, so that the file is catalogued afresh and plays again.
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
  PartFiles(const config::Config& cfg, const base::KeptFiles& kept, store::CatalogueReads& reads,
            QueueFolderScan queue);

  // The part's file as the scan catalogued it (part as the playback read gives it).
  static base::FileStamp Catalogued(const store::PartRow& part);
  // The rule of the part's media file.
  base::FileRule MediaRule(const store::PartRow& part) const;
  // The rule of the file of a sidecar or downloaded subtitle stream of the part (as the playback
  // read gives it).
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
  const base::KeptFiles& kept_;
  store::CatalogueReads& reads_;
  QueueFolderScan queue_;
};

}  // namespace orvo::api
