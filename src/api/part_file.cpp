// Direct play: a part's media file, with ranges, for the holder of that part's token.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "api/answers.h"
#include "api/part_files.h"
#include "api/playback_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "config/config.h"
#include "listener/content.h"
#include "store/item_rows.h"

namespace orvo::api {

namespace {

// Media types of part files by extension, compared exactly (".MKV" has no entry).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> partContentTypes{{
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
}};

std::string_view partContentType(std::string_view path) {
  std::string_view ext = base::PathExt(path);
  for (auto [known, type] : partContentTypes)
    if (ext == known) return type;
  return {};
}

}  // namespace

void PlaybackRoutes::HandlePartFile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const int64_t partID = caller.part->ID;
  const std::string& user = caller.user;

  // Only the file the scan catalogued is served: one changed since is scanned again first.
  auto opened = files_.OpenMedia(r.ctx, answers_.ReqLog(r).With({{"user", user}}), "Direct Play",
                                 fmt::format("part {}", partID), *caller.part, caller.allowed);
  if (!opened) {
    const base::Error& err = opened.error();
    if (!IsMediaFileError(err)) return answers_.Internal(w, r, err);
    if (err.Is(base::ErrLibraryFileRefused)) return writeProblem(w, problem::New(404, "not_found", "No such part"));
    return WriteMediaProblem(w, err);
  }
  const std::string& path = opened->part.Path;
  const base::LibraryFile& file = opened->file;

  if (auto type = partContentType(path); !type.empty()) w.Header().Set("Content-Type", type);
  std::string_view range = r.header.Get("Range");
  if (range.empty() || range.starts_with("bytes=0-")) {
    answers_.ReqLog(r).Debug(
        fmt::format("Direct Play: serving part {} '{}' to user {}", partID, base::PathBase(path), user));
  } else {
    answers_.ReqLog(r).Verbose(fmt::format("Direct Play: serving part {} range {} to user {}", partID, range, user));
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  listener::ServeContent(r, w, {file.Fd(), file.size(), file.ModTimeNs()});
}

}  // namespace orvo::api
