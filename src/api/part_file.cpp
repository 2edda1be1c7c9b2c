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
  const auto noSuchPart = problem::New(404, "not_found", "No such part");
  const int64_t partID = caller.part->ID;
  const std::string& user = caller.user;
  const std::string& path = caller.part->Path;

  // Only the file the scan catalogued is served: one changed or swapped since is missing until
  // its folder is scanned again.
  auto file = base::LibraryFile::Open(path, files_.MediaRule(*caller.part));
  if (!file) {
    const base::Error& err = file.error();
    if (err.Is(base::ErrLibraryFileMissing))
      return writeProblem(w, problem::New(404, "not_found", "File missing on disk"));
    if (!err.Is(base::ErrLibraryFileRefused) && !err.Is(base::ErrLibraryFileChanged))
      return answers_.Internal(w, r, err);
    files_.Refused(answers_.ReqLog(r).With({{"user", user}}), "Direct Play", fmt::format("part {}", partID),
                   *caller.part, path, err);
    if (err.Is(base::ErrLibraryFileChanged))
      return writeProblem(w, problem::New(404, "not_found", "File missing on disk"));
    return writeProblem(w, noSuchPart);
  }
  // Only a file the probe read as media since the scan recorded it is served: a link to any
  // other file, swapped in and scanned, is recorded but never probed as media.
  if (caller.part->ProbeVersion == 0) {
    answers_.ReqLog(r).Warn(
        fmt::format("Direct Play: refused part {} — not probed as media since its file was recorded", partID),
        {{"path", path}, {"user", user}});
    return writeProblem(w, problem::New(404, "not_found", "File missing on disk"));
  }

  if (auto type = partContentType(path); !type.empty()) w.Header().Set("Content-Type", type);
  std::string_view range = r.header.Get("Range");
  if (range.empty() || range.starts_with("bytes=0-")) {
    answers_.ReqLog(r).Debug(
        fmt::format("Direct Play: serving part {} '{}' to user {}", partID, base::PathBase(path), user));
  } else {
    answers_.ReqLog(r).Verbose(fmt::format("Direct Play: serving part {} range {} to user {}", partID, range, user));
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  listener::ServeContent(r, w, {file->Fd(), file->size(), file->ModTimeNs()});
}

}  // namespace orvo::api
