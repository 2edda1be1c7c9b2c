// The files a part's playback opens, each under its rule: the media file as the scan catalogued
// it (the very file it hashed and probed), a sidecar subtitle inside its library or in the real
// folder of the media file as the scan recorded it, a downloaded subtitle in the part's own
// folder. A media file that changed since its scan (touched, edited, replaced, renamed within its
// folder, or back on a disk mounted again) is identified again within the request, that file
// alone and under the scan's own rules, and plays when the catalogue then holds exactly the file
// that opens; one still being written waits until it is still, and one that only a scan records
// (another film's file moved over it) waits for the scan of its location that its play asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/library_jobs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/library_file.h"
#include "base/log.h"
#include "store/allowed_libs.h"
#include "store/item_rows.h"

namespace orvo::config {
class Config;
}
namespace orvo::listener {
class ResponseWriter;
}
namespace orvo::store {
class CatalogueReads;
}  // namespace orvo::store

namespace orvo::api {

// How long a play waits for its changed file to be identified again.
inline constexpr std::chrono::milliseconds PlayReidentifyWait{8000};

// The part's file has not been probed as media since it was recorded.
inline constexpr base::Sentinel ErrPartNotProbed{"not probed as media since its file was recorded"};

// A part's media file opened for playback, and the part as the catalogue holds it now.
struct OpenedMedia {
  base::LibraryFile file;
  store::PartRow part;
};

// The folder of a part's downloaded subtitles under the assets folder.
std::string ManagedSubtitleFolder(const config::Config& cfg, int64_t partID);

class PartFiles {
 public:
  // reidentify may be absent: a changed file is then not identified again; so may scan: no
  // scan is then asked for.
  PartFiles(const config::Config& cfg, const base::KeptFiles& kept, store::CatalogueReads& reads,
            ReidentifyPart reidentify, std::function<void(int64_t libraryID, const std::string& subtree)> scan);

  // The part's file as the scan catalogued it (part as the playback read gives it).
  static base::FileStamp Catalogued(const store::PartRow& part);
  // The rule of the part's media file.
  base::FileRule MediaRule(const store::PartRow& part) const;
  // The rule of the file of a sidecar or downloaded subtitle stream of the part (as the playback
  // read gives it).
  base::FileRule SubtitleRule(const store::PartRow& part, const store::StreamRow& s) const;
  // Opens the part's media file for a play (area and what name it in the log: "Direct Play",
  // "part 7"), read afresh with the allowed libraries. A file that is not the one catalogued, or
  // not yet probed as media, is identified again (plays of one part share that) and opened as the
  // catalogue then holds it. Errors: ErrLibraryFileMissing (gone, also as a part),
  // ErrLibraryFileRefused, ErrLibraryFileUnreadable and ErrOutOfDescriptors (logged here, never
  // identified again), scanner::ErrPartUnsettled (being written, changing, or not identified in
  // time), scanner::ErrPartNotMedia, ErrLibraryFileChanged or ErrPartNotProbed (not identified
  // again: none identifies files); any other is the store's. The three answered "scanning it
  // again" (all but ErrPartNotMedia of the last four) ask for a scan of the file's location.
  base::Result<OpenedMedia> OpenMedia(const base::Context& ctx, const base::Logger& log, std::string_view area,
                                      std::string_view what, const store::PartRow& part,
                                      const store::AllowedLibs& allowed) const;
  // The same for a part known by its id, whatever the caller's libraries (checked before).
  base::Result<OpenedMedia> OpenMediaOf(const base::Context& ctx, const base::Logger& log, std::string_view area,
                                        int64_t partID) const;
  // Logs a file of the part that did not open for a reason of its own (what: the log's subject,
  // "part 7"): refused by its rule, not readable by the server (ERROR), or no descriptor left; a
  // missing file logs nothing here.
  void LogOpenFailure(const base::Logger& log, std::string_view area, std::string_view what, const std::string& path,
                      const base::Error& err) const;

 private:
  // The part's media file as catalogued, probed as media.
  base::Result<base::LibraryFile> openCatalogued(const store::PartRow& part) const;

  const config::Config& cfg_;
  const base::KeptFiles& kept_;
  store::CatalogueReads& reads_;
  ReidentifyPart reidentify_;
  std::function<void(int64_t libraryID, const std::string& subtree)> scan_;
};

// Whether an error of OpenMedia says what became of the file rather than of the store.
bool IsMediaFileError(const base::Error& err);
// Answers such an error: 404 "File missing on disk" for a file that is gone (or refused); 503
// (with "Retry-After") while the server is out of file descriptors; 500 for a file the server may
// not read (permission denied, a loop of links); 503 "upstream_failed" for one that is no media;
// else 503 "rescan_pending" with "Retry-After": the file is there, and plays once it is still and
// identified again.
void WriteMediaProblem(listener::ResponseWriter& w, const base::Error& err);

}  // namespace orvo::api
