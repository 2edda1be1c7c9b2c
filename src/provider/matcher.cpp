/*
 * Asks metadata providers over HTTP and assembles their answers. Each public call takes a protocol
 * client for its base URL from a map shared under mu_, and calls about one entry also turn the
 * guid into a path id. Service requests pass through api_, then the retry, logging and connection
 * pool layers. Match runs a search into Fetch; FetchChain takes the first base that knows the id,
 * lets fetchFields get what is still missing and Merge join it. Errors travel up as base::Result,
 * though Fetch and FetchChain log some and carry on with less.
 */
#include "provider/matcher.h"

#include <fmt/format.h>

#include "base/provider_id.h"
#include "httplog/orvo_client.h"
#include "provider/merge.h"
#include "provider/pick.h"
#include "provider/provider_id.h"

namespace orvo::provider {

namespace {

using namespace std::chrono_literals;

// Put on the context once per service call, above the retry layer, so repeated attempts share the
// same 15 seconds. Each page of children starts a new limit.
constexpr auto RequestLimit = 15s;
constexpr int64_t PageSize = 200;
// Bounds a listing whose reported total is not reached: 200 pages of 200 make 40,000 records.
constexpr int MaxPages = 200;
// Far above the largest answer asked for (a children page of 200 records).
constexpr std::size_t MaxAnswerBytes = std::size_t(8) << 20;

httplog::CurlOptions poolOptions() {
  httplog::CurlOptions o;
  o.maxIdle = 32;
  o.idleLife = 90s;
  return o;
}

std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A missing key and an empty stored id both come back as empty text, so Candidates needs one test
// to move on to the next provider.
std::string idOf(const Input& in, const char* provider) {
  auto it = in.ExternalIDs.find(provider);
  return it == in.ExternalIDs.end() ? "" : it->second;
}

}  // namespace

// Each layer is built on one declared before it, and members are initialised in the header's
// order, so moving those fields would hand over a layer not yet constructed. The retry layer sits
// above the logging one, so each attempt it sends is logged. download_ is built on logged_
// directly and therefore has no retries.
Matcher::Matcher(std::string version, base::Logger log, httplog::CallIDs& ids)
    : Log(log),
      clientHeader_(httplog::OrvoClientValue(version)),
      pool_(poolOptions()),
      logged_(pool_, ids, httplog::Static(log), [](const httplog::Request& r) { return providerAgent(r.url); }),
      retry_(logged_, log),
      api_(retry_, {.timeout = 90s, .maxBody = MaxAnswerBytes}),
      download_(logged_, {.timeout = 60s, .maxBody = MaxDownloadBytes}) {}

// Any value already present is removed first, so the request leaves with exactly one such header.
httplog::Request Matcher::withClientHeader(httplog::Request req) const {
  httplog::DelHeader(req.headers, httplog::OrvoClientHeader);
  req.headers.emplace_back(httplog::OrvoClientHeader, clientHeader_);
  return req;
}

// Makes the client on first use and keeps it. One trailing slash is dropped from the key, so a
// base written with and without it shares a client.
base::Result<const gen::Client*> Matcher::genClient(const std::string& base) {
  std::string key = base;
  if (key.ends_with('/')) key.pop_back();
  std::lock_guard lock(mu_);
  auto& slot = clients_[key];
  if (!slot) {
    // Capturing this is sound because a Matcher cannot be copied or moved, and clients_, declared
    // last, is destroyed before api_.
    auto send = [this](const base::Context& ctx, httplog::Request req) { return api_.Do(ctx, std::move(req)); };
    auto header = [this](const base::Context&, httplog::Request& req) -> base::Result<void> {
      req = withClientHeader(std::move(req));
      return {};
    };
    slot = std::make_unique<gen::Client>(key, send, std::vector<gen::RequestEditorFn>{header});
  }
  // The pointer outlives the lock: the map owns the client through unique_ptr, so later insertions
  // do not move it, and nothing here erases entries.
  return slot.get();
}

base::Result<std::pair<const gen::Client*, std::string>> Matcher::clientFor(const std::string& base,
                                                                            const std::string& guid) {
  auto client = genClient(base);
  if (!client) return base::Fail(client.error());
  auto pathID = pathIDOf(guid);
  if (!pathID) return base::Fail(pathID.error());
  return std::pair{*client, std::move(*pathID)};
}

base::Result<std::vector<gen::Candidate>> Matcher::Candidates(const base::Context& ctx, const std::string& base,
                                                              std::string_view type, const Input& in) {
  auto client = genClient(base);
  if (!client) return base::Fail(client.error());
  gen::MatchCandidatesParams p;
  p.Type = std::string(type);
  p.Language = nonEmpty(in.Language);
  // Just one criterion is sent. With both an imdb and a tvdb id, only imdb goes out, and the title
  // and year are left off.
  if (auto tmdb = idOf(in, "tmdb"); !tmdb.empty()) {
    p.Tmdb = tmdb;
  } else if (auto imdb = idOf(in, "imdb"); !imdb.empty()) {
    p.Imdb = imdb;
  } else if (auto tvdb = idOf(in, "tvdb"); !tvdb.empty()) {
    p.Tvdb = tvdb;
  } else if (!in.Title.empty()) {
    p.Title = in.Title;
    p.Year = in.Year;
  } else {
    // This is a success, so BestCandidate reads it as no match and not as a failure.
    return std::vector<gen::Candidate>{};
  }
  auto answer = (*client)->MatchCandidatesWithResponse(ctx.WithTimeout(RequestLimit), &p);
  if (!answer) return base::Fail(answer.error().Wrap("match"));
  if (!answer->JSON200) return base::Fail(fmt::format("match: status {}", answer->StatusCode()));
  return std::move(answer->JSON200->candidates);
}

base::Result<std::optional<gen::Candidate>> Matcher::BestCandidate(const base::Context& ctx, const std::string& base,
                                                                   std::string_view type, const Input& in) {
  auto list = Candidates(ctx, base, type, in);
  if (!list) return base::Fail(list.error());
  // Only the first entry is tested, which relies on the service listing its best hit first. The
  // comparison is inclusive: a score of 0.85 is held as the float 0.85000002 and passes the
  // default, while 0.84 gives none.
  if (list->empty() || Threshold > double(list->front().score)) return std::nullopt;
  return std::move(list->front());
}

base::Result<std::optional<Result>> Matcher::Match(const base::Context& ctx, const std::string& base,
                                                   std::string_view type, const Input& in) {
  auto best = BestCandidate(ctx, base, type, in);
  if (!best) return base::Fail(best.error());
  if (!*best) return std::nullopt;
  auto fetched = Fetch(ctx, base, (*best)->guid, in.Language);
  if (!fetched) return base::Fail(fetched.error());
  // Replaces the 1.0 that Fetch sets.
  fetched->Score = double((*best)->score);
  return std::move(*fetched);
}

base::Result<std::pair<gen::Metadata, std::string>> Matcher::metadata(const base::Context& ctx, const gen::Client& c,
                                                                      const std::string& pathID,
                                                                      const std::string& language) {
  gen::GetMetadataParams p;
  p.Language = nonEmpty(language);
  auto answer = c.GetMetadataWithResponse(ctx.WithTimeout(RequestLimit), pathID, &p);
  if (!answer) return base::Fail(answer.error().Wrap("metadata " + pathID));
  if (answer->JSON200) return std::pair{std::move(*answer->JSON200), answer->HTTPResponse.Header("ETag")};
  // The sentinel must survive wrapping: FetchChain tests for it to tell an unknown id, which lets
  // the next base try, from a failure that ends the chain.
  if (answer->StatusCode() == 404) return base::Fail(base::Error::Of(ErrNoSuchID).Wrap("metadata " + pathID));
  return base::Fail(fmt::format("metadata {}: status {}", pathID, answer->StatusCode()));
}

base::Result<std::pair<gen::Metadata, std::string>> Matcher::Metadata(const base::Context& ctx, const std::string& base,
                                                                      const std::string& guid,
                                                                      const std::string& language) {
  auto target = clientFor(base, guid);
  if (!target) return base::Fail(target.error());
  const auto& [client, pathID] = *target;
  return metadata(ctx, *client, pathID, language);
}

base::Result<std::pair<std::vector<gen::Image>, std::string>> Matcher::images(const base::Context& ctx,
                                                                              const gen::Client& c,
                                                                              const std::string& pathID) {
  // No parameters means no type filter, so one answer serves the poster, backdrop and thumb picks.
  // A 404 here is an ordinary failure, not ErrNoSuchID.
  auto answer = c.GetMetadataImagesWithResponse(ctx.WithTimeout(RequestLimit), pathID, nullptr);
  if (!answer) return base::Fail(answer.error().Wrap("images " + pathID));
  if (!answer->JSON200) return base::Fail(fmt::format("images {}: status {}", pathID, answer->StatusCode()));
  return std::pair{std::move(answer->JSON200->images), answer->HTTPResponse.Header("ETag")};
}

base::Result<ImageSet> Matcher::Images(const base::Context& ctx, const std::string& base, const std::string& guid,
                                       const std::string& language) {
  auto target = clientFor(base, guid);
  if (!target) return base::Fail(target.error());
  const auto& [client, pathID] = *target;
  auto list = images(ctx, *client, pathID);
  if (!list) return base::Fail(list.error());
  const auto& [all, etag] = *list;
  return ImageSet{pickWinner(all, "poster", language), pickWinner(all, "backdrop", language),
                  pickWinner(all, "thumb", language), etag};
}

base::Result<Result> Matcher::Fetch(const base::Context& ctx, const std::string& base, const std::string& guid,
                                    const std::string& language) {
  auto target = clientFor(base, guid);
  if (!target) return base::Fail(target.error());
  const auto& [client, pathID] = *target;
  auto md = metadata(ctx, *client, pathID, language);
  if (!md) return base::Fail(md.error());
  Result r;
  r.GUID = md->first.guid;
  r.Score = 1.0;
  r.Metadata = std::move(md->first);
  r.MetadataETag = std::move(md->second);
  auto list = images(ctx, *client, pathID);
  // Artwork is optional once the record is in hand: the result goes back without images and with
  // an empty ImagesETag.
  if (!list) {
    Log.Debug("image catalog unavailable", {{"id", pathID}, base::Err(list.error())});
    return r;
  }
  r.ImagesETag = list->second;
  r.Poster = pickWinner(list->first, "poster", language);
  r.Backdrop = pickWinner(list->first, "backdrop", language);
  return r;
}

base::Result<Result> Matcher::fetchFields(const base::Context& ctx, const std::string& base, const std::string& guid,
                                          const std::string& language, Fields gaps) {
  Result r;
  r.GUID = guid;
  // Sends only the requests the gaps call for; a lone missing poster skips the metadata request.
  if (gaps & MetadataFields) {
    auto md = Metadata(ctx, base, guid, language);
    if (!md) return base::Fail(md.error());
    r.Metadata = std::move(md->first);
    r.MetadataETag = std::move(md->second);
  }
  if (gaps & ImageFields) {
    auto set = Images(ctx, base, guid, language);
    if (!set) {
      // With no metadata requested there is nothing to return, so the failure is passed on.
      // Otherwise the record already fetched is kept.
      if (!(gaps & MetadataFields)) return base::Fail(set.error());
      Log.Debug("secondary image catalog unavailable", {{"base", base}, {"id", guid}, base::Err(set.error())});
      return r;
    }
    r.ImagesETag = set->ETag;
    if (gaps & FieldPoster) r.Poster = set->Poster;
    if (gaps & FieldBackdrop) r.Backdrop = set->Backdrop;
  }
  return r;
}

base::Result<Chained> Matcher::FetchChain(const base::Context& ctx, const std::vector<std::string>& bases,
                                          const std::string& guid, const std::string& language) {
  std::optional<Chained> out;
  for (const std::string& base : bases) {
    // A context that has ended fails the whole chain, even when an earlier base has already
    // answered.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!out) {
      auto fetched = Fetch(ctx, base, guid, language);
      if (fetched) {
        out = Chained{std::move(*fetched), base};
      } else if (fetched.error().Is(ErrNoSuchID)) {
        Log.Debug("chain entry cannot resolve id", {{"base", base}, {"id", guid}});
      } else {
        // Other errors stop here, so an outage at an earlier base does not make a later one the
        // main source.
        return base::Fail(fetched.error());
      }
      continue;
    }
    // Worked out anew after each merge, so a later base is asked only for what is still missing
    // and within its reach. If just the tagline and ratings are missing, a "tvdb" base leaves 0
    // and is not contacted.
    Fields gaps = GapsOf(&out->Merged) & fieldsByProvider(base::ProviderID(base));
    if (gaps == 0) continue;
    auto more = fetchFields(ctx, base, guid, language, gaps);
    if (!more) {
      Log.Debug("secondary provider skipped", {{"base", base}, {"id", guid}, base::Err(more.error())});
      continue;
    }
    // Order decides: values already merged win over the new ones. Neither pointer is null, so
    // Merge returns a value, and it is a separate copy, which makes assigning over its own input
    // sound.
    const Result* both[] = {&out->Merged, &*more};
    out->Merged = *Merge(both);
  }
  // Reached when every base answered that it does not know the id, and also for an empty list of
  // bases.
  if (!out) return base::Fail(base::Error::Of(ErrNoSuchID).Wrap("fetch " + guid));
  return std::move(*out);
}

base::Result<std::vector<gen::Metadata>> Matcher::Children(const base::Context& ctx, const std::string& base,
                                                           const std::string& guid, const std::string& language) {
  auto target = clientFor(base, guid);
  if (!target) return base::Fail(target.error());
  const auto& [client, pathID] = *target;
  std::vector<gen::Metadata> all;
  for (int page = 0; page < MaxPages; ++page) {
    gen::GetMetadataChildrenParams p;
    p.Language = nonEmpty(language);
    p.Order = "aired";
    // Page 2 starts at offset 400. The order is sent with every page so that offsets count along
    // the same sequence.
    p.Offset = page * PageSize;
    p.Limit = PageSize;
    auto answer = client->GetMetadataChildrenWithResponse(ctx.WithTimeout(RequestLimit), pathID, &p);
    if (!answer) return base::Fail(answer.error().Wrap("children " + pathID));
    if (!answer->JSON200) return base::Fail(fmt::format("children {}: status {}", pathID, answer->StatusCode()));
    gen::ChildrenPage& got = *answer->JSON200;
    for (gen::Metadata& m : got.items) all.push_back(std::move(m));
    // A total of 450 ends after the third page (200, 200, 50). The empty page test stops the loop
    // when the records run out before the total.
    if (int64_t(all.size()) >= got.meta.total || got.items.empty()) break;
  }
  return all;
}

}  // namespace orvo::provider
