// The Matcher: the server's client of the metadata service. It searches one provider for
// candidates, fetches an entry with its winning artwork, merges what a chain of providers knows
// about one canonical id, lists an entry's children, picks images and downloads artwork.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httplog/client.h"
#include "httplog/curl_transport.h"
#include "httplog/transport.h"
#include "provider/gen_client.h"
#include "provider/retry_transport.h"

namespace orvo::provider {

// The largest artwork file a download accepts.
inline constexpr std::size_t MaxDownloadBytes = std::size_t(20) << 20;

// The metadata request of an id was answered 404: the provider does not know the id.
inline constexpr base::Sentinel ErrNoSuchID{"provider has no such id"};

// The merged answer for one canonical id.
struct Result {
  std::string GUID;  // the metadata record's guid
  double Score = 0;  // 1.0 after a fetch, the accepted candidate's score after a match
  gen::Metadata Metadata;
  std::optional<gen::Image> Poster;
  std::optional<gen::Image> Backdrop;
  std::string MetadataETag;  // empty when the header was missing or no request was made
  std::string ImagesETag;
};

// One candidate search.
struct Input {
  std::string Title;
  std::optional<int64_t> Year;
  std::map<std::string, std::string> ExternalIDs;  // "tmdb", "imdb" and "tvdb" are read
  std::string Language;                            // a language tag; may be empty
};

// The winning images of an entry's catalogue, each absent when the catalogue has none.
struct ImageSet {
  std::optional<gen::Image> Poster;
  std::optional<gen::Image> Backdrop;
  std::optional<gen::Image> Thumb;
  std::string ETag;
};

// A chain's merged result and the base URL that resolved the id.
struct Chained {
  Result Merged;
  std::string Base;
};

class Matcher {
 public:
  // A candidate must reach this score to be accepted.
  double Threshold = 0.85;
  // The matcher component's logger.
  base::Logger Log;

  // version goes into the Orvo-Client header; ids numbers the "[HCl#…]" lines of every call.
  Matcher(std::string version, base::Logger log, httplog::CallIDs& ids);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The service's candidates for the input, in its order: by the tmdb, else imdb, else tvdb id,
  // else by title (and year). No id and no title: an empty list, nothing sent.
  base::Result<std::vector<gen::Candidate>> Candidates(const base::Context& ctx, const std::string& base,
                                                       std::string_view type, const Input& in);
  // The first candidate when its score reaches Threshold, else none.
  base::Result<std::optional<gen::Candidate>> BestCandidate(const base::Context& ctx, const std::string& base,
                                                            std::string_view type, const Input& in);
  // The accepted candidate fetched in full, with the candidate's score; none when none is accepted.
  base::Result<std::optional<Result>> Match(const base::Context& ctx, const std::string& base, std::string_view type,
                                            const Input& in);
  base::Result<std::optional<Result>> MatchMovie(const base::Context& ctx, const std::string& base, const Input& in) {
    return Match(ctx, base, "movie", in);
  }
  base::Result<std::optional<Result>> MatchShow(const base::Context& ctx, const std::string& base, const Input& in) {
    return Match(ctx, base, "show", in);
  }

  // The metadata of a canonical id with its winning poster and backdrop; a failing image
  // catalogue leaves both absent.
  base::Result<Result> Fetch(const base::Context& ctx, const std::string& base, const std::string& guid,
                             const std::string& language);
  // The id fetched from the first base that knows it, completed from the later bases for the
  // fields each of them can fill.
  base::Result<Chained> FetchChain(const base::Context& ctx, const std::vector<std::string>& bases,
                                   const std::string& guid, const std::string& language);
  // The metadata record of an id and its ETag.
  base::Result<std::pair<gen::Metadata, std::string>> Metadata(const base::Context& ctx, const std::string& base,
                                                               const std::string& guid, const std::string& language);
  // All children of an id in "aired" order, 200 a page.
  base::Result<std::vector<gen::Metadata>> Children(const base::Context& ctx, const std::string& base,
                                                    const std::string& guid, const std::string& language);
  // The winning poster, backdrop and thumb of an id.
  base::Result<ImageSet> Images(const base::Context& ctx, const std::string& base, const std::string& guid,
                                const std::string& language);
  // Fetches an image (http or https only) and stores it at target as JPEG; anything but a 200
  // answer carrying a JPEG, PNG or WebP of at most 20 MiB fails and leaves target as it was.
  base::Result<void> Download(const base::Context& ctx, const std::string& url, const std::string& target);

 private:
  base::Result<const gen::Client*> genClient(const std::string& base);
  // The protocol client of base and the path id of guid.
  base::Result<std::pair<const gen::Client*, std::string>> clientFor(const std::string& base, const std::string& guid);
  base::Result<std::pair<gen::Metadata, std::string>> metadata(const base::Context& ctx, const gen::Client& c,
                                                               const std::string& pathID, const std::string& language);
  base::Result<std::pair<std::vector<gen::Image>, std::string>> images(const base::Context& ctx, const gen::Client& c,
                                                                       const std::string& pathID);
  base::Result<Result> fetchFields(const base::Context& ctx, const std::string& base, const std::string& guid,
                                   const std::string& language, uint32_t gaps);
  httplog::Request withClientHeader(httplog::Request req) const;

  std::string clientHeader_;
  httplog::CurlTransport pool_;
  httplog::Transport logged_;
  RetryTransport retry_;
  httplog::Client api_;
  httplog::Client download_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<gen::Client>> clients_;
};

}  // namespace orvo::provider
