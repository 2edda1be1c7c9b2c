// The protocol client of the metadata service: request builders for its five GET requests under
// one provider base URL, decoders of their answers, and a client that sends them through the
// caller's HTTP client with its request editors.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httplog/message.h"
#include "provider/gen_records.h"

namespace orvo::provider::gen {

// Sends one request and gives its answer: the caller's HTTP client.
using HttpRequestDoer = std::function<base::Result<httplog::Response>(const base::Context&, httplog::Request)>;
// Changes a request before it is sent; an error ends the call and nothing is sent.
using RequestEditorFn = std::function<base::Result<void>(const base::Context&, httplog::Request&)>;

// Request builders: server is the provider base URL (a missing trailing "/" is added, its query
// dropped); id is a path id such as "movie:tmdb-603"; an absent parameter record sends no query
// and no header. A base URL that does not parse fails.
base::Result<httplog::Request> NewMatchCandidatesRequest(std::string_view server, const MatchCandidatesParams* params);
base::Result<httplog::Request> NewGetMetadataRequest(std::string_view server, std::string_view id,
                                                     const GetMetadataParams* params);
base::Result<httplog::Request> NewGetMetadataChildrenRequest(std::string_view server, std::string_view id,
                                                             const GetMetadataChildrenParams* params);
base::Result<httplog::Request> NewGetMetadataImagesRequest(std::string_view server, std::string_view id,
                                                           const GetMetadataImagesParams* params);
base::Result<httplog::Request> NewGetProviderDescriptorRequest(std::string_view server);

// One decoded answer: the HTTP answer with its body, the 200 record when the answer was JSON,
// the problem body of each problem status the request lists when it came as JSON, the ETag of a
// 200 or 304 and the Retry-After seconds of a 429.
template <class T>
struct Answer {
  httplog::Response HTTPResponse;
  std::optional<T> JSON200;
  std::map<int, Problem> Problems;
  std::optional<std::string> ETag200;
  std::optional<std::string> ETag304;
  std::optional<int64_t> RetryAfter429;

  const std::optional<T>& GetJSON200() const { return JSON200; }
  const std::string& GetBody() const { return HTTPResponse.body; }
  // The problem body that came with status, or null.
  const Problem* GetProblem(int status) const {
    auto it = Problems.find(status);
    return it == Problems.end() ? nullptr : &it->second;
  }
  int StatusCode() const { return HTTPResponse.status; }
  std::string ContentType() const { return HTTPResponse.Header("Content-Type"); }
};

using MatchCandidatesResponse = Answer<MatchResponse>;
using GetMetadataResponse = Answer<Metadata>;
using GetMetadataChildrenResponse = Answer<ChildrenPage>;
using GetMetadataImagesResponse = Answer<ImagesResponse>;
using GetProviderDescriptorResponse = Answer<ProviderDescriptor>;

// Decoders. An answer counts as JSON when its Content-Type holds "json"; a JSON body that does
// not decode, or a 429 whose Retry-After is no whole number, fails. Any status is no error.
base::Result<MatchCandidatesResponse> ParseMatchCandidatesResponse(httplog::Response resp);
base::Result<GetMetadataResponse> ParseGetMetadataResponse(httplog::Response resp);
base::Result<GetMetadataChildrenResponse> ParseGetMetadataChildrenResponse(httplog::Response resp);
base::Result<GetMetadataImagesResponse> ParseGetMetadataImagesResponse(httplog::Response resp);
base::Result<GetProviderDescriptorResponse> ParseGetProviderDescriptorResponse(httplog::Response resp);

// The client of one provider base: it holds nothing that changes, so any number of tasks may
// send through it at once. Each raw operation gives the undecoded answer; the WithResponse forms
// decode it. The client's editors run first, then the call's own.
class Client {
 public:
  Client(std::string server, HttpRequestDoer doer, std::vector<RequestEditorFn> editors = {});

  // The base URL, always ending in "/".
  const std::string& Server() const { return server_; }

  using Editors = std::span<const RequestEditorFn>;
  base::Result<httplog::Response> MatchCandidates(const base::Context& ctx, const MatchCandidatesParams* params,
                                                  Editors editors = {}) const;
  base::Result<httplog::Response> GetMetadata(const base::Context& ctx, std::string_view id,
                                              const GetMetadataParams* params, Editors editors = {}) const;
  base::Result<httplog::Response> GetMetadataChildren(const base::Context& ctx, std::string_view id,
                                                      const GetMetadataChildrenParams* params,
                                                      Editors editors = {}) const;
  base::Result<httplog::Response> GetMetadataImages(const base::Context& ctx, std::string_view id,
                                                    const GetMetadataImagesParams* params, Editors editors = {}) const;
  base::Result<httplog::Response> GetProviderDescriptor(const base::Context& ctx, Editors editors = {}) const;

  base::Result<MatchCandidatesResponse> MatchCandidatesWithResponse(const base::Context& ctx,
                                                                    const MatchCandidatesParams* params,
                                                                    Editors editors = {}) const;
  base::Result<GetMetadataResponse> GetMetadataWithResponse(const base::Context& ctx, std::string_view id,
                                                            const GetMetadataParams* params,
                                                            Editors editors = {}) const;
  base::Result<GetMetadataChildrenResponse> GetMetadataChildrenWithResponse(const base::Context& ctx,
                                                                            std::string_view id,
                                                                            const GetMetadataChildrenParams* params,
                                                                            Editors editors = {}) const;
  base::Result<GetMetadataImagesResponse> GetMetadataImagesWithResponse(const base::Context& ctx, std::string_view id,
                                                                        const GetMetadataImagesParams* params,
                                                                        Editors editors = {}) const;
  base::Result<GetProviderDescriptorResponse> GetProviderDescriptorWithResponse(const base::Context& ctx,
                                                                                Editors editors = {}) const;

 private:
  base::Result<httplog::Response> send(const base::Context& ctx, base::Result<httplog::Request> req,
                                       Editors editors) const;

  std::string server_;
  HttpRequestDoer doer_;
  std::vector<RequestEditorFn> editors_;
};

}  // namespace orvo::provider::gen
