/*
 * Builds the GET requests of the metadata service, sends them and decodes the answers. A
 * New...Request function collects its query and lets build join it to the server's URL;
 * Client::send then runs the editors and hands the request to the caller's doer. The WithResponse
 * methods pass the raw answer through decoded into parse, which fills an Answer according to the
 * request's AnswerShape. Failures travel as base::Result from step to step, so a request that
 * could not be built is never sent, and an answer that did not arrive is never parsed.
 */
#include "provider/gen_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>

#include "base/text.h"
#include "provider/gen_json.h"

namespace orvo::provider::gen {

namespace {

using Query = std::vector<std::pair<std::string_view, std::string>>;

// The ranges are compared as ASCII, without the locale-dependent isalnum, so bytes of a UTF-8
// sequence do not count as letters and get escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte, so that 0xC3 gives "%C3" and not a negative number.
void percent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// One path segment: "/" and everything else that may not stand in a segment is escaped; the
// sub-delimiters, ":" and "@" stay.
std::string escapeSegment(std::string_view s) {
  // "/", "?", "#" and "%" are absent on purpose: an id holding one of them must remain a single
  // segment. "movie:tmdb-603" passes unchanged, while "a/b c" becomes "a%2Fb%20c".
  static constexpr std::string_view kept = "$&+,:;=@";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || kept.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

// A query component: a blank becomes "+", everything but the unreserved characters is escaped.
std::string escapeQuery(std::string_view s) {
  // A literal "+" is escaped to "%2B", which keeps it distinct from a blank: "a b+c" becomes
  // "a+b%2Bc".
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
  return out;
}

// An absent value leaves the key out, whereas a present but empty one is sent as "key=".
void add(Query& q, std::string_view key, const std::optional<std::string>& v) {
  if (v) q.emplace_back(key, *v);
}
void add(Query& q, std::string_view key, const std::optional<int64_t>& v) {
  if (v) q.emplace_back(key, std::to_string(*v));
}

// A GET for path (already escaped, without a leading "/") below the server's own path, with
// the query in the given order.
base::Result<httplog::Request> build(std::string_view server, const std::string& path, const Query& query) {
  // parse_uri demands a scheme, so a bare "host/path" fails here.
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return base::Fail(fmt::format("parse {}: {}", base::Quote(server), parsed.error().message()));
  boost::urls::url u(*parsed);
  u.remove_query();
  u.remove_fragment();
  std::string base(u.encoded_path());
  if (!base.ends_with('/')) base += '/';
  // The encoded setter is needed because path is already escaped; the plain one would turn "%2F"
  // into "%252F".
  u.set_encoded_path(base + path);
  // Setting an empty query would still leave a "?" at the end of the URL, so it is skipped.
  if (!query.empty()) {
    std::string q;
    for (const auto& [k, v] : query) {
      if (!q.empty()) q += '&';
      // Only the value is escaped. The keys are literals in the builders below and need no
      // escaping; a new key must keep to unreserved characters.
      q += std::string(k) + "=" + escapeQuery(v);
    }
    u.set_encoded_query(q);
  }
  httplog::Request req;
  req.method = "GET";
  req.url = std::string(u.buffer());
  return req;
}

void ifNoneMatch(httplog::Request& req, const std::optional<std::string>& tag) {
  if (tag) req.headers.emplace_back("If-None-Match", *tag);
}

// What a request's answer may carry besides its 200 record.
struct AnswerShape {
  // An initializer_list does not own its numbers, so a shape is meant to be used within the call
  // it is written in and not stored.
  std::initializer_list<int> problems;
  bool etags;
};

constexpr std::initializer_list<int> entryProblems = {400, 404, 429, 502, 503};

// Sorts one answer into the fields of Answer. A status that is neither 200 nor listed in shape, or
// a body that is not JSON, is no error: the record fields stay empty and the caller still finds
// status and body in HTTPResponse.
template <class T>
base::Result<Answer<T>> parse(httplog::Response resp, base::Result<T> (*decode200)(std::string_view),
                              AnswerShape shape) {
  Answer<T> a;
  // The response is stored first and read through r from then on, since resp has been moved from.
  a.HTTPResponse = std::move(resp);
  const httplog::Response& r = a.HTTPResponse;
  // A substring test, so that both "application/json" and "application/problem+json" count. It is
  // case-sensitive.
  const bool isJSON = r.Header("Content-Type").find("json") != std::string::npos;
  const bool problemStatus = std::find(shape.problems.begin(), shape.problems.end(), r.status) != shape.problems.end();
  if (r.status == 200 && isJSON) {
    auto rec = decode200(r.body);
    if (!rec) return base::Fail(rec.error());
    a.JSON200 = std::move(*rec);
  } else if (problemStatus && isJSON) {
    auto p = decodeProblem(r.body);
    if (!p) return base::Fail(p.error());
    a.Problems.emplace(r.status, std::move(*p));
  }
  // Presence is looked up apart from the value, so an ETag header with an empty value still gives
  // a present, empty tag.
  bool hasTag = std::any_of(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return httplog::EqualFold(h.first, "ETag"); });
  if (shape.etags && hasTag && r.status == 200) a.ETag200 = r.Header("ETag");
  if (shape.etags && hasTag && r.status == 304) a.ETag304 = r.Header("ETag");
  // This does not depend on the body being JSON, but 429 must be among the shape's problems; for
  // the provider descriptor, which lists none, the header is not looked at.
  if (problemStatus && r.status == 429) {
    bool present = std::any_of(r.headers.begin(), r.headers.end(),
                               [](const auto& h) { return httplog::EqualFold(h.first, "Retry-After"); });
    if (present) {
      std::string v = r.Header("Retry-After");
      int64_t secs = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // The whole text must be consumed: "120" gives 120, while "120s", an empty value, an HTTP
      // date or a number beyond int64 fails the whole answer.
      if (ec != std::errc() || end != v.data() + v.size()) {
        return base::Fail(fmt::format("Retry-After {}: not a whole number of seconds", base::Quote(v)));
      }
      a.RetryAfter429 = secs;
    }
  }
  return a;
}

// The answer decoded by parse, or the sending error.
template <class Parse>
auto decoded(base::Result<httplog::Response> resp, Parse parse) -> decltype(parse(std::move(*resp))) {
  // Lets a call be written as one expression: the error of the sending step is passed on and parse
  // runs only on a real answer.
  if (!resp) return base::Fail(resp.error());
  return parse(std::move(*resp));
}

}  // namespace

base::Result<httplog::Request> NewMatchCandidatesRequest(std::string_view server, const MatchCandidatesParams* p) {
  Query q;
  if (p) {
    // The type is sent whenever a parameter record is given, even when empty; the others only when
    // present.
    q.emplace_back("type", p->Type);
    add(q, "title", p->Title);
    add(q, "year", p->Year);
    add(q, "imdb", p->Imdb);
    add(q, "tmdb", p->Tmdb);
    add(q, "tvdb", p->Tvdb);
    add(q, "language", p->Language);
  }
  return build(server, "v1/match", q);
}

base::Result<httplog::Request> NewGetMetadataRequest(std::string_view server, std::string_view id,
                                                     const GetMetadataParams* p) {
  Query q;
  if (p) {
    add(q, "language", p->Language);
    add(q, "order", p->Order);
  }
  // Only the id is escaped. The fixed parts of the path hold "/" that must stay separators.
  auto req = build(server, "v1/metadata/" + escapeSegment(id), q);
  // The header can be added only to a request that was built; otherwise req already carries the
  // error and is returned as it is.
  if (req && p) ifNoneMatch(*req, p->IfNoneMatch);
  return req;
}

base::Result<httplog::Request> NewGetMetadataChildrenRequest(std::string_view server, std::string_view id,
                                                             const GetMetadataChildrenParams* p) {
  Query q;
  if (p) {
    add(q, "language", p->Language);
    add(q, "order", p->Order);
    add(q, "offset", p->Offset);
    add(q, "limit", p->Limit);
  }
  auto req = build(server, "v1/metadata/" + escapeSegment(id) + "/children", q);
  if (req && p) ifNoneMatch(*req, p->IfNoneMatch);
  return req;
}

base::Result<httplog::Request> NewGetMetadataImagesRequest(std::string_view server, std::string_view id,
                                                           const GetMetadataImagesParams* p) {
  Query q;
  if (p) add(q, "type", p->Type);
  auto req = build(server, "v1/metadata/" + escapeSegment(id) + "/images", q);
  if (req && p) ifNoneMatch(*req, p->IfNoneMatch);
  return req;
}

base::Result<httplog::Request> NewGetProviderDescriptorRequest(std::string_view server) {
  return build(server, "v1/provider", {});
}

// 404 is not in this list, so a 404 here leaves Problems empty even with a JSON body. No ETag is
// recorded either, matching the request, which sends no If-None-Match.
base::Result<MatchCandidatesResponse> ParseMatchCandidatesResponse(httplog::Response resp) {
  return parse<MatchResponse>(std::move(resp), decodeMatchResponse, {{400, 429, 502, 503}, false});
}

// ETags are on because the request can carry If-None-Match: a 304 then comes back without a record
// but with ETag304 set if the header was sent.
base::Result<GetMetadataResponse> ParseGetMetadataResponse(httplog::Response resp) {
  return parse<Metadata>(std::move(resp), decodeMetadata, {entryProblems, true});
}

base::Result<GetMetadataChildrenResponse> ParseGetMetadataChildrenResponse(httplog::Response resp) {
  return parse<ChildrenPage>(std::move(resp), decodeChildrenPage, {entryProblems, true});
}

base::Result<GetMetadataImagesResponse> ParseGetMetadataImagesResponse(httplog::Response resp) {
  return parse<ImagesResponse>(std::move(resp), decodeImagesResponse, {entryProblems, true});
}

// With no problem statuses only a 200 is decoded; for other answers the caller has the status and
// the raw body.
base::Result<GetProviderDescriptorResponse> ParseGetProviderDescriptorResponse(httplog::Response resp) {
  return parse<ProviderDescriptor>(std::move(resp), decodeProviderDescriptor, {{}, false});
}

Client::Client(std::string server, HttpRequestDoer doer, std::vector<RequestEditorFn> editors)
    : server_(std::move(server)), doer_(std::move(doer)), editors_(std::move(editors)) {
  if (!server_.ends_with('/')) server_ += '/';
}

// Takes the builder's result unopened, so each operation can pass it straight on and a build error
// surfaces here.
base::Result<httplog::Response> Client::send(const base::Context& ctx, base::Result<httplog::Request> req,
                                             Editors editors) const {
  if (!req) return base::Fail(req.error());
  // Both lists work on the same request, so a call's own editor sees, and can override, what the
  // client's editors set. The first error stops the loop before the doer runs.
  for (Editors list : {Editors(editors_), editors}) {
    for (const RequestEditorFn& edit : list) {
      if (auto r = edit(ctx, *req); !r) return base::Fail(r.error());
    }
  }
  return doer_(ctx, std::move(*req));
}

base::Result<httplog::Response> Client::MatchCandidates(const base::Context& ctx, const MatchCandidatesParams* p,
                                                        Editors editors) const {
  return send(ctx, NewMatchCandidatesRequest(server_, p), editors);
}

base::Result<httplog::Response> Client::GetMetadata(const base::Context& ctx, std::string_view id,
                                                    const GetMetadataParams* p, Editors editors) const {
  return send(ctx, NewGetMetadataRequest(server_, id, p), editors);
}

base::Result<httplog::Response> Client::GetMetadataChildren(const base::Context& ctx, std::string_view id,
                                                            const GetMetadataChildrenParams* p, Editors editors) const {
  return send(ctx, NewGetMetadataChildrenRequest(server_, id, p), editors);
}

base::Result<httplog::Response> Client::GetMetadataImages(const base::Context& ctx, std::string_view id,
                                                          const GetMetadataImagesParams* p, Editors editors) const {
  return send(ctx, NewGetMetadataImagesRequest(server_, id, p), editors);
}

base::Result<httplog::Response> Client::GetProviderDescriptor(const base::Context& ctx, Editors editors) const {
  return send(ctx, NewGetProviderDescriptorRequest(server_), editors);
}

// The raw operation and the decoder are paired by hand in these methods; the decoder must be the
// one whose record and problem list belong to that request.
base::Result<MatchCandidatesResponse> Client::MatchCandidatesWithResponse(const base::Context& ctx,
                                                                          const MatchCandidatesParams* p,
                                                                          Editors editors) const {
  return decoded(MatchCandidates(ctx, p, editors), ParseMatchCandidatesResponse);
}

base::Result<GetMetadataResponse> Client::GetMetadataWithResponse(const base::Context& ctx, std::string_view id,
                                                                  const GetMetadataParams* p, Editors editors) const {
  return decoded(GetMetadata(ctx, id, p, editors), ParseGetMetadataResponse);
}

base::Result<GetMetadataChildrenResponse> Client::GetMetadataChildrenWithResponse(const base::Context& ctx,
                                                                                  std::string_view id,
                                                                                  const GetMetadataChildrenParams* p,
                                                                                  Editors editors) const {
  return decoded(GetMetadataChildren(ctx, id, p, editors), ParseGetMetadataChildrenResponse);
}

base::Result<GetMetadataImagesResponse> Client::GetMetadataImagesWithResponse(const base::Context& ctx,
                                                                              std::string_view id,
                                                                              const GetMetadataImagesParams* p,
                                                                              Editors editors) const {
  return decoded(GetMetadataImages(ctx, id, p, editors), ParseGetMetadataImagesResponse);
}

base::Result<GetProviderDescriptorResponse> Client::GetProviderDescriptorWithResponse(const base::Context& ctx,
                                                                                      Editors editors) const {
  return decoded(GetProviderDescriptor(ctx, editors), ParseGetProviderDescriptorResponse);
}

}  // namespace orvo::provider::gen
