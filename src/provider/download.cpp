// Artwork downloads: fetched in one piece with the download client and stored as JPEG.
#include <fmt/format.h>

#include <boost/url.hpp>

#include "base/text.h"
#include "imaging/images.h"
#include "logmask/mask.h"
#include "provider/matcher.h"

namespace orvo::provider {

base::Result<void> Matcher::Download(const base::Context& ctx, const std::string& url, const std::string& target) {
  // The error texts composed here use this form of the URL; the request itself uses the raw one.
  const std::string shown = logmask::URLString(url);
  auto fail = [&](std::string_view why) { return base::Fail(fmt::format("download {}: {}", shown, why)); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
    return fail("unsupported protocol scheme " + base::Quote(parsed->scheme()));
  }
  httplog::Request req;
  req.url = url;
  auto resp = download_.Do(ctx, withClientHeader(std::move(req)));
  if (!resp) {
    // Only the size error is reworded, to name the limit; other sending errors pass on without the
    // "download" prefix.
    if (resp.error().Is(httplog::ErrBodyTooLarge)) return fail(fmt::format("exceeds {} bytes", MaxDownloadBytes));
    return base::Fail(resp.error());
  }
  // Other success codes such as 204 or 206 fail too, before anything is written to target.
  if (resp->status != 200) return fail(fmt::format("status {}", resp->status));
  if (auto r = imaging::writeJPEGAtomic(std::move(resp->body), target); !r) {
    return base::Fail(r.error().Wrap(fmt::format("download {}", shown)));
  }
  return {};
}

}  // namespace orvo::provider
