// Artwork: an item's poster, backdrop or thumbnail for the holder of an artwork token, scaled
// down to the width a player draws and kept in cache/images once scaled.
#include "api/catalogue_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "api/reply.h"
#include "api/router.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/random.h"
#include "config/config.h"
#include "imaging/images.h"
#include "listener/content.h"
#include "store/catalogue_reads.h"

namespace orvo::api {

namespace {

constexpr int MinWidth = 32, MaxWidth = 4096;

// The width asked for; none when it does not parse or lies outside 32..4096.
std::optional<int> requestedWidth(const listener::Request& r) {
  std::string text = queryValue(r, "width");
  int w = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || w < MinWidth || w > MaxWidth)
    return std::nullopt;
  return w;
}

// Writes bytes into a new file at path, its owner's alone (less the umask).
base::Result<void> writeNew(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::PrivateFileMode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, err));
    }
    bytes.remove_prefix(std::size_t(n));
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// A name no concurrent scaling of the same copy uses.
std::string temporaryName(const std::string& path) {
  auto salt = base::RandomBytes(6);
  std::string suffix;
  for (unsigned char c : salt ? *salt : std::to_string(::gettid())) suffix += fmt::format("{:02x}", c);
  return path + "." + suffix + ".tmp";
}

}  // namespace

base::Result<std::string> CatalogueRoutes::resizedImage(int64_t itemID, std::string_view kind, const std::string& src,
                                                        int width) const {
  std::string dir = base::JoinPath(cfg_.CacheDir(), "images");
  std::string cached = base::JoinPath(dir, fmt::format("{}-{}-w{}.jpg", itemID, kind, width));
  struct stat st {};
  if (::stat(cached.c_str(), &st) == 0) return cached;

  auto scaled = imaging::ScaledJPEG(src, width);
  if (!scaled) return std::unexpected(scaled.error());
  if (!*scaled) return src;
  if (auto r = base::MkdirAll(dir, base::PrivateDirMode); !r) return std::unexpected(r.error());
  // Concurrent scalings of one copy each write their own file; the rename puts a finished one
  // in place in one step.
  std::string tmp = temporaryName(cached);
  if (auto r = writeNew(tmp, **scaled); !r) {
    ::unlink(tmp.c_str());
    return std::unexpected(r.error());
  }
  if (::rename(tmp.c_str(), cached.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err));
  }
  return cached;
}

std::optional<problem::Problem> CatalogueRoutes::ItemImagePath(const listener::Request& r) {
  std::string_view kind = PathParam(r, "kind");
  if (!parseID(PathParam(r, "itemID")) || (kind != "poster" && kind != "backdrop" && kind != "thumb"))
    return problem::New(404, "not_found", "No such image");
  return std::nullopt;
}

void CatalogueRoutes::HandleItemImage(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto itemID = parseID(PathParam(r, "itemID"));  // itemImagePath has checked it
  std::string_view kind = PathParam(r, "kind");
  auto exists = reads_.ItemExists(r.ctx, *itemID, caller.allowed);
  if (!exists || !*exists) return writeProblem(w, problem::New(404, "not_found", "No such item"));

  std::string original =
      base::JoinPath(base::JoinPath(cfg_.AssetsDir(), "items/" + std::to_string(*itemID)), std::string(kind) + ".jpg");
  struct stat st {};
  if (::stat(original.c_str(), &st) != 0) return w.WriteHeader(404);

  std::string path = original;
  if (auto width = requestedWidth(r)) {
    auto resized = resizedImage(*itemID, kind, original, *width);
    if (resized) {
      path = *resized;
    } else {
      log_.Debug("resize failed — serving original", {{"item", *itemID}, base::Err(resized.error())});
    }
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  serveFile(r, w, path);
}

void serveFile(listener::Request& r, listener::ResponseWriter& w, const std::string& path) {
  listener::ServedFile file(path);
  if (!file.Opened() || file.Stat() || !file.Regular())
    return writeProblem(w, problem::New(404, "not_found", "Not found"));
  listener::ServeContent(r, w, file.Content());
}

}  // namespace orvo::api
