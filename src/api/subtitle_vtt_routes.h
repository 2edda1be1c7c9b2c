// A part's text subtitle streams as WebVTT, opened with the part token: a sidecar ".vtt" file as
// it is, every other text stream converted once by the transcoder into the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/caller.h"
#include "base/library_file.h"
#include "problem/problem.h"
#include "transcode/webvtt.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
class ServerStateStore;
struct StreamRow;
}  // namespace orvo::store
namespace orvo::transcode {
class Manager;
}

namespace orvo::api {

class Answers;
class PartFiles;

class SubtitleVTTRoutes {
 public:
  SubtitleVTTRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::ServerStateStore& serverState,
                    const transcode::Manager& tm, const PartFiles& files, const Answers& answers);

  // The path check that answers before the token check: 404 for a part or stream index that
  // does not parse.
  static std::optional<problem::Problem> SubtitlePath(const listener::Request& r);

  void HandlePartSubtitle(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // Sends a WebVTT file with its type and a day of private caching (ranges, conditions, HEAD).
  void serveVTT(listener::Request& r, listener::ResponseWriter& w, const std::string& path) const;
  // The file of a sidecar or downloaded subtitle stream, under its rule (a refusal is logged).
  base::Result<base::LibraryFile> openSidecar(const listener::Request& r, const Caller& caller,
                                              const store::StreamRow& s) const;
  // The part's media file for its embedded stream index, scanned again first when it changed.
  base::Result<base::LibraryFile> openEmbedded(const listener::Request& r, const Caller& caller, int64_t index) const;
  // Answers a stream that could not be served: a subtitle the server does not read (logged once,
  // naming the file), a conversion that timed out or failed; nothing for a client gone.
  void answerFailure(listener::Request& r, listener::ResponseWriter& w, const Caller& caller, int64_t index,
                     const base::Error& err) const;

  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  store::ServerStateStore& serverState_;
  transcode::VTTExtractor vtt_;
  const PartFiles& files_;
  const Answers& answers_;
};

}  // namespace orvo::api
