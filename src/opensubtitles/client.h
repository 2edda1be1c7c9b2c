// The client of the OpenSubtitles REST API: searches subtitles, obtains download links, fetches
// subtitle files and checks the owner's account. It logs in with the owner's account when one
// is configured, keeps the token for 23 hours, and sends at most 4 API requests a second.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timer.h"
#include "httplog/curl_transport.h"
#include "httplog/transport.h"
#include "opensubtitles/errors.h"
#include "opensubtitles/limiter.h"

namespace orvo::opensubtitles {

// The public REST API and the VIP host a login may name.
inline constexpr std::string_view DefaultBaseURL = "https://api.opensubtitles.com/api/v1";
inline constexpr std::string_view VIPHost = "vip-api.opensubtitles.com";

struct SearchParams {
  std::string Language;
  std::string Query;
  std::string MovieHash;
};

// One search hit (its first file).
struct Result {
  int64_t FileID = 0;
  std::string FileName;
  std::string Release;
  std::string Language;
  int64_t DownloadCount = 0;
  bool HearingImpaired = false;
  bool Forced = false;
  bool AITranslated = false;
  bool MachineTranslated = false;
  bool FromTrusted = false;
  bool MovieHashMatch = false;
  double Rating = 0;
  double FPS = 0;
  int64_t UploadedAtMs = 0;  // 0 when absent or unreadable
  std::string Uploader;
};

// A granted download.
struct Download {
  std::string Link;
  std::string FileName;
  int64_t Remaining = 0;
  int64_t ResetAtMs = 0;  // 0 when the answer names none
};

// A successful login.
struct Account {
  std::string Username;
  int64_t AllowedDownloads = 0;
  std::string Level;
  bool VIP = false;
};

// The API key, read afresh for every request.
using APIKeyFn = std::function<std::string()>;
// The account: user name and password, both empty when none is configured.
using CredentialsFn = std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&)>;
// Told of every login verdict: the account, or none after refused credentials.
using LoginFn = std::function<void(const base::Context&, const std::string& username, const std::optional<Account>&)>;

struct Hooks {
  APIKeyFn apiKey;
  CredentialsFn creds;
  LoginFn onLogin;
};

class Client {
 public:
  // baseURL: "" takes ORVO_OPENSUBTITLES_BASE, else the public API. version: "" reads "0.0.0".
  // The timer drives the rate limit, the wait after a 429 and the token's age.
  Client(Hooks hooks, std::string_view version, std::string_view baseURL, std::optional<base::Logger> log,
         base::Timer& timer = base::SteadyTimer());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Hash matches first, then by download count; ties keep the provider's order.
  base::Result<std::vector<Result>> Search(const base::Context& ctx, const SearchParams& p);
  // A download link, logged in when an account is configured, anonymous otherwise.
  base::Result<Download> RequestDownload(const base::Context& ctx, int64_t fileID);
  // Fetches a subtitle file (at most 10 MiB, with at least one cue timing) to dest, through a
  // temporary name.
  base::Result<void> FetchTo(const base::Context& ctx, const std::string& link, const std::string& dest);
  // Drops the current login and logs in again.
  base::Result<Account> CheckCredentials(const base::Context& ctx);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return ua_; }

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // One API call with the rate limit and one retry after a 429.
  base::Result<Answer> doJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                              const std::string* body, const std::string& token);
  // One request and its redirects under the redirect policy.
  base::Result<httplog::Response> send(const base::Context& ctx, httplog::Request req);
  std::pair<std::string, std::string> session();
  void invalidateToken();
  base::Result<std::optional<Account>> loginForAccount(const base::Context& ctx);
  std::string resolveBase(std::string_view baseURLField) const;

  Hooks hooks_;
  std::string ua_;
  std::string baseURL_;
  base::Logger log_;
  base::Timer& timer_;
  httplog::CurlTransport pool_;
  httplog::CallIDs ids_;
  httplog::Transport logged_;
  Limiter limiter_;

  std::mutex mu_;  // guards the five login fields; never held across a call or a hook
  std::string token_;
  std::string tokenBase_;
  base::Timer::Clock::time_point tokenExp_{};
  std::string credsSig_;
  std::string badSig_;
};

// Internals, open to tests.

// "?a=b&c=d": non-empty values, keys sorted, both lowered and form-escaped; "" when none.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params);
// The wait after a 429: Retry-After in whole seconds, 2 s when missing, unreadable or below 1,
// at most 10 s.
std::chrono::seconds retryAfterOf(std::string_view header);
// The error of a failed answer: the JSON message, else the trimmed body cut to 200 bytes
// ("[html error page]" for HTML).
base::Error upstreamOf(int status, std::string_view body);
// Whether a redirect from the chain's first URL to next may carry the API key and the token:
// same scheme-less host and port, and no step down from https to http.
bool keepsCredentials(std::string_view firstURL, std::string_view nextURL);
// The search answer's entries with a first file, in answer order, then sorted.
std::vector<Result> parseSearch(std::string_view body);

}  // namespace orvo::opensubtitles
