// Direct play: a part's media file, with ranges, for the holder of that part's token; and the
// grant check every route with a token in the query runs.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "auth/verifier.h"
#include "base/library_file.h"
#include "base/paths.h"
#include "config/config.h"
#include "listener/content.h"
#include "store/catalogue_reads.h"
#include "store/grants.h"
#include "store/item_rows.h"
#include "store/server_state_store.h"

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

base::Result<store::AllowedLibs> Server::allowedOf(const listener::Request& r, std::string_view userID) const {
  auto grant = store_.serverState->GrantForPrincipal(r.ctx, userID);
  if (!grant) return std::unexpected(grant.error());
  if (!*grant || (*grant)->Revoked) return base::Fail(auth::ErrForbidden);
  return (*grant)->AllowedLibraries();
}

std::optional<std::string> Server::assetTokenUser(listener::Request& r, listener::ResponseWriter& w,
                                                  std::string_view scope, store::AllowedLibs& allowed) const {
  auto user = verifier_->VerifyAssetToken(queryValue(r, "token"), scope);
  if (!user) {
    writeAuthError(w, r, user.error());
    return std::nullopt;
  }
  auto libs = allowedOf(r, *user);
  if (!libs) {
    writeAuthError(w, r, libs.error());
    return std::nullopt;
  }
  allowed = std::move(*libs);
  return std::move(*user);
}

void Server::handlePartFile(listener::Request& r, listener::ResponseWriter& w) {
  const auto noSuchPart = problem::New(404, "not_found", "No such part");
  auto partID = parseID(PathParam(r, "partID"));
  if (!partID) return writeProblem(w, noSuchPart);
  store::AllowedLibs allowed;
  auto user = assetTokenUser(r, w, "part:" + std::to_string(*partID), allowed);
  if (!user) return;
  auto part = store_.reads->PartForPlayback(r.ctx, *partID, allowed);
  if (!part) return internal(w, r, part.error());
  if (!*part) return writeProblem(w, noSuchPart);
  const std::string& path = (*part)->Path;

  auto file = base::LibraryFile::Open(path, cfg_.dataDir);
  if (!file) {
    if (file.error().is(base::ErrLibraryFileMissing))
      return writeProblem(w, problem::New(404, "not_found", "File missing on disk"));
    if (!file.error().is(base::ErrLibraryFileRefused)) return internal(w, r, file.error());
    reqLog(r).warn(fmt::format("Direct Play: refused part {} — not a regular file outside the data directory", *partID),
                   {{"path", path}, {"user", *user}});
    return writeProblem(w, noSuchPart);
  }

  if (auto type = partContentType(path); !type.empty()) w.header().Set("Content-Type", type);
  std::string_view range = r.header.Get("Range");
  if (range.empty() || range.starts_with("bytes=0-")) {
    reqLog(r).debug(fmt::format("Direct Play: serving part {} '{}' to user {}", *partID, base::PathBase(path), *user));
  } else {
    reqLog(r).verbose(fmt::format("Direct Play: serving part {} range {} to user {}", *partID, range, *user));
  }
  w.header().Set("X-Content-Type-Options", "nosniff");
  listener::ServeContent(r, w, {file->fd(), file->size(), file->modTimeNs()});
}

}  // namespace orvo::api
