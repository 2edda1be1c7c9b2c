/*
 * Keeps the current key table behind a shared mutex, filled either from the cache file by Load or
 * over HTTP by Refresh. Both parse the complete document before they call swap, so a failure on
 * the way leaves the previous keys and fetch time in place. Lookups take the lock shared and can
 * run side by side.
 */
#include "orvoauth/cache.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "httplog/client.h"
#include "httplog/curl_transport.h"
#include "orvoauth/jwks.h"

namespace orvo::orvoauth {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto FetchLimit = 15s;

int64_t unixNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

Cache::Cache(std::string url, std::string path, std::chrono::nanoseconds maxStale, httplog::RoundTripper* http)
    : url_(std::move(url)), path_(std::move(path)), maxStale_(maxStale), http_(http) {
  // Without a transport from the caller the cache owns one, and http_ points at it, so the rest of
  // the code uses http_ alone.
  if (!http_) {
    ownHTTP_ = std::make_unique<httplog::CurlTransport>();
    http_ = ownHTTP_.get();
  }
}

Cache::~Cache() = default;

base::Result<void> Cache::Load() {
  auto data = base::ReadFile(path_);
  if (!data) {
    if (data.error().Code() == ENOENT) return {};
    return base::Fail(data.error());
  }
  auto corrupt = [](std::string_view cause) {
    return base::Fail("orvoauth: corrupt jwks cache: " + std::string(cause));
  };
  boost::system::error_code ec;
  json::value file = json::parse(*data, ec);
  if (ec) return corrupt(ec.message());
  if (!file.is_object()) return corrupt("not a JSON object");
  // A file without "fetchedAt" leaves the epoch here, so under an ordinary staleness limit its
  // keys load but do not count as usable.
  Time fetchedAt{};
  if (const json::value* at = file.get_object().if_contains("fetchedAt"); at && !at->is_null()) {
    auto ns = at->is_string() ? base::ParseRFC3339(at->get_string()) : std::nullopt;
    if (!ns) return corrupt("\"fetchedAt\" is not an RFC 3339 time");
    fetchedAt = Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(*ns)));
  }
  const json::value* doc = file.get_object().if_contains("jwks");
  // A missing "jwks" member is handed on as empty text, which leaves the verdict to ParseJWKS.
  auto keys = ParseJWKS(doc ? base::WriteJSON(*doc) : std::string());
  if (!keys) return base::Fail(keys.error());
  swap(std::make_shared<const KeyTable>(std::move(*keys)), fetchedAt);
  return {};
}

base::Result<void> Cache::Refresh(const base::Context& ctx) {
  httplog::Client client(*http_, {.timeout = FetchLimit, .maxBody = MaxJWKSBytes});
  httplog::Request req;
  req.url = url_;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (resp.error().Is(httplog::ErrBodyTooLarge)) return base::Fail("orvoauth: jwks document too large");
    return base::Fail(resp.error());
  }
  if (resp->status != 200) return base::Fail(fmt::format("orvoauth: jwks fetch: status {}", resp->status));
  // Parsing comes before the write, so a document that is refused never replaces a good cache
  // file.
  auto keys = ParseJWKS(resp->body);
  if (!keys) return base::Fail(keys.error());
  Time now = std::chrono::system_clock::now();
  if (!path_.empty()) {
    // The document goes into the file as fetched, so a later Load parses the very same bytes.
    std::string file = "{\"fetchedAt\":";
    base::AppendJSONString(file, base::FormatRFC3339Nano(unixNanos(now)));
    // The body is spliced in as raw JSON, not as a quoted string; this relies on ParseJWKS having
    // accepted it above.
    file += ",\"jwks\":" + resp->body + "}";
    std::filesystem::path p(path_);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    // ec stays clear when the path has no parent directory, so this test covers both cases.
    if (ec) return base::Fail("mkdir " + p.parent_path().string() + ": " + ec.message());
    if (auto w = base::WriteFileAtomic(p, file, 0600); !w) return w;
  }
  // Comes after the file write on purpose: if the write fails, Refresh reports the error and
  // memory keeps the old keys.
  swap(std::make_shared<const KeyTable>(std::move(*keys)), now);
  return {};
}

// Keys and fetch time change under one exclusive lock, so Usable never judges new keys by an old
// time.
void Cache::swap(std::shared_ptr<const KeyTable> keys, Time fetchedAt) {
  std::unique_lock lock(mu_);
  keys_ = std::move(keys);
  fetchedAt_ = fetchedAt;
}

std::optional<PublicKey> Cache::Key(std::string_view kid) const {
  std::shared_lock lock(mu_);
  if (!keys_) return std::nullopt;
  auto it = keys_->find(kid);
  if (it == keys_->end()) return std::nullopt;
  // Returns a copy, since a later swap may release the table once the lock is gone.
  return it->second;
}

Time Cache::FetchedAt() const {
  std::shared_lock lock(mu_);
  return fetchedAt_;
}

// A table without keys is unusable whatever its age. The limit itself still counts as fresh: with
// 24 h, keys fetched exactly 24 h ago pass.
bool Cache::Usable(Time now) const {
  std::shared_lock lock(mu_);
  if (!keys_ || keys_->empty()) return false;
  if (maxStale_.count() == 0) return true;
  return now - fetchedAt_ <= maxStale_;
}

}  // namespace orvo::orvoauth
