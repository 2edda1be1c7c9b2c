/*
 * Searches OpenSubtitles, logs in, asks for download links and fetches the linked files. API calls
 * pass through doJSON, which applies the rate limiter and repeats a request once after a 429;
 * doJSON and FetchTo both use send, which follows redirects itself. The token, its base URL, its
 * expiry and the signature of its credentials are shared under mu_, as is the signature of the
 * last refused credentials. RequestDownload logs in first when credentials are set, while Search
 * only uses a token that is already there.
 */
#include "opensubtitles/client.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/json/object.hpp>
#include <boost/url.hpp>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"

namespace orvo::opensubtitles {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto APITimeLimit = 15s;
constexpr auto FetchTimeLimit = 60s;
constexpr std::size_t MaxAnswerBytes = 1 << 20;
constexpr std::size_t MaxFileBytes = 10 << 20;
constexpr int MaxRedirects = 4;
constexpr auto TokenLife = 23h;

httplog::CurlOptions poolOptions() {
  httplog::CurlOptions o;
  o.maxIdle = 16;
  o.idleLife = 90s;
  return o;
}

// An explicit argument wins, then a non-empty environment variable, then the default. One trailing
// slash is dropped because paths such as "/login" bring their own.
std::string chooseBase(std::string_view arg) {
  std::string base(arg);
  if (base.empty()) {
    const char* env = std::getenv("ORVO_OPENSUBTITLES_BASE");
    base = env && *env ? env : std::string(DefaultBaseURL);
  }
  if (base.ends_with('/')) base.pop_back();
  return base;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct URLParts {
  std::string scheme;
  std::string hostPort;  // lower-case host, ":" and the port when one is written
};

std::optional<URLParts> partsOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  URLParts p{base::LowerASCII(u->scheme()), base::LowerASCII(u->host())};
  // The port counts only as written, so a host with ":443" and the same host without it compare as
  // different.
  if (u->has_port()) p.hostPort += ":" + std::string(u->port());
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  return p;
}

}  // namespace

// Both URLs must parse and agree on host and port. A step from http up to https passes, one from
// https down to http does not.
bool keepsCredentials(std::string_view firstURL, std::string_view nextURL) {
  auto from = partsOf(firstURL);
  auto to = partsOf(nextURL);
  return from && to && from->hostPort == to->hostPort && !(from->scheme == "https" && to->scheme == "http");
}

namespace {

// The location may be relative: "/b" in the answer to a request for "/a/x" leads to "/b" on the
// same host. The fragment goes because it is not part of what a server is sent.
base::Result<std::string> resolveLocation(const std::string& from, std::string_view location) {
  auto b = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url out;
  if (!b || !ref || !boost::urls::resolve(*b, *ref, out)) {
    return base::Fail(fmt::format("opensubtitles: bad redirect location {}", base::Quote(location)));
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

// Writes data to a new file of the owner's alone (replacing an old one).
base::Result<void> writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::PrivateFileMode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // One write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the 6
  // from offset 4. An interrupted call is simply repeated.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The close below may overwrite errno, so the write's own code is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, err));
    }
    done += std::size_t(n);
  }
  // A delayed write error may only show at close, so a failure here fails the whole write.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return {};
}

// The NUL keeps user "ab" with password "c" apart from user "a" with password "bc".
std::string sigOf(const std::string& user, const std::string& password) { return user + '\0' + password; }

// The quota reset of a download answer in Unix ms; 0 when absent or unreadable.
int64_t resetOf(const json::object& o) {
  const auto* t = o.if_contains("reset_time_utc");
  if (!t || !t->is_string()) return 0;
  auto ns = base::ParseRFC3339(std::string_view(t->get_string()));
  // The parsed time is in nanoseconds: 1,500,000,000 becomes 1,500 ms.
  return ns ? *ns / 1'000'000 : 0;
}

}  // namespace

Client::Client(Hooks hooks, std::string_view version, std::string_view baseURL, std::optional<base::Logger> log,
               base::Timer& timer)
    : hooks_(std::move(hooks)),
      ua_("Orvo v" + std::string(version.empty() ? "0.0.0" : version)),
      baseURL_(chooseBase(baseURL)),
      log_(log ? *log : base::DefaultLogger()),
      timer_(timer),
      pool_(poolOptions()),
      logged_(pool_, ids_, httplog::Static(log_), httplog::Constant("opensubtitles")),
      limiter_(4, 4, timer) {
  if (!hooks_.apiKey) hooks_.apiKey = [] { return std::string(); };
  if (!hooks_.creds) hooks_.creds = [](const base::Context&) { return std::pair<std::string, std::string>(); };
  if (!hooks_.onLogin) hooks_.onLogin = [](const base::Context&, const std::string&, const std::optional<Account>&) {};
}

base::Result<httplog::Response> Client::send(const base::Context& ctx, httplog::Request req) {
  if (!partsOf(req.url)) return base::Fail(fmt::format("opensubtitles: unsupported URL {}", base::Quote(req.url)));
  // The loop rebuilds req for each hop, so the first request's headers and URL are kept aside as
  // the reference.
  const httplog::Headers firstHeaders = req.headers;
  const std::string firstURL = req.url;
  for (int requests = 1;; ++requests) {
    auto resp = logged_.RoundTrip(ctx, req);
    if (!resp) return resp;
    if (resp->bodyError) return base::Fail(*resp->bodyError);
    std::string location = resp->Header("Location");
    // A redirect status without a Location is handed back as an ordinary answer.
    if (!isRedirect(resp->status) || location.empty()) return resp;
    // With a limit of 4, the answers to requests 1 to 4 may redirect; a redirect in answer to the
    // fifth fails.
    if (requests > MaxRedirects) return base::Fail("opensubtitles: too many redirects");
    auto next = resolveLocation(req.url, location);
    if (!next) return base::Fail(next.error());
    if (!partsOf(*next))
      return base::Fail(fmt::format("opensubtitles: redirect to unsupported URL {}", base::Quote(*next)));
    // After a 301, 302 or 303 a POST goes on as a GET without a body; 307 and 308 repeat the
    // method and the body.
    if (resp->status != 307 && resp->status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
    }
    // A fresh request carries only the plain headers of the first; the key and the token stay
    // with the first host, and never go from https down to http.
    req.headers.clear();
    // Each hop is compared with the first URL, not the previous one, so a chain that comes back to
    // the first host gets its credentials again.
    bool trusted = keepsCredentials(firstURL, *next);
    for (std::string_view name : {"User-Agent", "Accept", "Content-Type", "Api-Key", "Authorization"}) {
      bool secret = name == "Api-Key" || name == "Authorization";
      std::string value = httplog::HeaderOf(firstHeaders, name);
      if (!value.empty() && (!secret || trusted)) req.headers.emplace_back(std::string(name), value);
    }
    req.url = std::move(*next);
  }
}

base::Result<Client::Answer> Client::doJSON(const base::Context& ctx, std::string_view method, const std::string& url,
                                            const std::string* body, const std::string& token) {
  for (int attempt = 1;; ++attempt) {
    // The repeat is a request of its own, so it waits for the limiter too.
    if (auto ok = limiter_.Wait(ctx); !ok) return base::Fail(ok.error());
    httplog::Request req;
    req.method = std::string(method);
    req.url = url;
    req.maxBody = MaxAnswerBytes;
    req.cutBody = true;
    req.headers = {{"Api-Key", hooks_.apiKey()}, {"User-Agent", ua_}, {"Accept", "*/*"}};
    if (body) {
      req.body = *body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    // The time limit starts after the limiter's wait and covers this attempt with its redirects; a
    // repeat gets a new one.
    auto resp = send(ctx.WithTimeout(APITimeLimit), std::move(req));
    if (!resp) return base::Fail(resp.error());
    // Other statuses, failures included, go back as answers, so each caller must check the status.
    if (resp->status != 429) return Answer{resp->status, std::move(resp->body)};
    if (attempt == 2) return base::Fail(ErrRateLimited);
    timer_.Wait(ctx, nullptr, retryAfterOf(resp->Header("Retry-After")));
    // The wait may have ended because the context did, and then no second request is made.
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
}

// The token and its base are read under one lock, so a token never goes out with another login's
// base. An expired token counts as none and gives the configured base.
std::pair<std::string, std::string> Client::session() {
  std::lock_guard lock(mu_);
  if (!token_.empty() && timer_.Now() < tokenExp_) return {tokenBase_, token_};
  return {baseURL_, ""};
}

void Client::invalidateToken() {
  std::lock_guard lock(mu_);
  // An empty token is enough to force the next login. The signature of refused credentials stays.
  token_.clear();
}

std::string Client::resolveBase(std::string_view field) const {
  std::string s;
  for (char c : field)
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  // This is the one bare host accepted; it needs the scheme and the API path added to serve as a
  // base.
  if (s == VIPHost) return "https://" + std::string(VIPHost) + "/api/v1";
  // Anything but an http(s) URL (a bare host, another scheme) keeps the configured base.
  if (s.find("://") == std::string::npos || !partsOf(s)) return baseURL_;
  if (s.ends_with('/')) s.pop_back();
  return s;
}

// An empty optional means that the cached token still serves; an account means that a login has
// just succeeded.
base::Result<std::optional<Account>> Client::loginForAccount(const base::Context& ctx) {
  auto creds = hooks_.creds(ctx);
  if (!creds) return base::Fail(creds.error());
  const auto& [user, password] = *creds;
  if (user.empty() || password.empty()) return base::Fail(ErrNoAccountCredentials);
  const std::string sig = sigOf(user, password);
  {
    std::lock_guard lock(mu_);
    // A refused pair is answered from memory, without a request. A different pair is tried, and
    // its success clears the mark.
    if (sig == badSig_) return base::Fail(ErrInvalidCredentials);
    if (!token_.empty() && sig == credsSig_ && timer_.Now() < tokenExp_) return std::optional<Account>();
  }
  std::string body = base::WriteJSON(json::object{{"username", user}, {"password", password}});
  // mu_ is not held during the request, so session() need not wait for the network.
  auto answer = doJSON(ctx, "POST", baseURL_ + "/login", &body, "");
  if (!answer) return base::Fail(answer.error());
  // The hook is told the outcome under a context that the caller's cancellation does not end.
  const base::Context observerCtx = ctx.WithoutCancel();

  if (answer->status == 200) {
    std::string token, baseField;
    Account acct{user, 0, "", false};
    if (auto v = base::ParseJSON(answer->body); v && v->is_object()) {
      base::JSONFields f(*v);
      f.Text("token", token);
      f.Text("base_url", baseField);
      f.Object("user", [&](base::JSONFields& u) {
        u.Integer("allowed_downloads", acct.AllowedDownloads);
        u.Text("level", acct.Level);
        u.Boolean("vip", acct.VIP);
      });
      // One unreadable field discards the token, so a malformed answer is not taken for a login.
      if (!f.Outcome()) token.clear();
    }
    // A 200 without a token falls through to the last return and becomes an upstream error.
    if (!token.empty()) {
      {
        std::lock_guard lock(mu_);
        token_ = token;
        tokenBase_ = resolveBase(baseField);
        tokenExp_ = timer_.Now() + TokenLife;
        credsSig_ = sig;
        badSig_.clear();
      }
      log_.Debug("opensubtitles login ok", {{"level", acct.Level}, {"allowedDownloads", acct.AllowedDownloads}});
      hooks_.onLogin(observerCtx, user, acct);
      return std::optional<Account>(acct);
    }
  }
  bool email = user.find('@') != std::string::npos;
  // A 400 counts as refused credentials only when the user name holds an "@"; otherwise it is an
  // upstream error and the pair may be tried again.
  if (answer->status == 401 || (answer->status == 400 && email)) {
    {
      std::lock_guard lock(mu_);
      badSig_ = sig;
    }
    hooks_.onLogin(observerCtx, user, std::nullopt);
    if (email) {
      return base::Fail(base::Error(
          std::string(ErrInvalidCredentials.text) + " (use your OpenSubtitles username, not your email address)",
          &ErrInvalidCredentials));
    }
    return base::Fail(ErrInvalidCredentials);
  }
  return base::Fail(upstreamOf(answer->status, answer->body));
}

base::Result<std::vector<Result>> Client::Search(const base::Context& ctx, const SearchParams& p) {
  if (hooks_.apiKey().empty()) return base::Fail(ErrNoAPIKey);
  // No login is made here: without a valid token the search goes out with the API key alone.
  auto [base, token] = session();
  std::string url =
      base + "/subtitles" + encodeQuery({{"languages", p.Language}, {"query", p.Query}, {"moviehash", p.MovieHash}});
  auto answer = doJSON(ctx, "GET", url, nullptr, token);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return base::Fail(upstreamOf(answer->status, answer->body));
  return parseSearch(answer->body);
}

base::Result<Download> Client::RequestDownload(const base::Context& ctx, int64_t fileID) {
  if (hooks_.apiKey().empty()) return base::Fail(ErrNoAPIKey);
  const std::string body = base::WriteJSON(json::object{{"file_id", fileID}});
  // There are at most two passes: the second runs only after a logged-in request was refused in a
  // way that points to the token.
  for (int pass = 1;; ++pass) {
    auto creds = hooks_.creds(ctx);
    if (!creds) return base::Fail(creds.error());
    const bool loggedIn = !creds->first.empty() && !creds->second.empty();
    std::string base = baseURL_, token;
    if (loggedIn) {
      if (auto ok = loginForAccount(ctx); !ok) return base::Fail(ok.error());
      std::tie(base, token) = session();
    }
    auto answer = doJSON(ctx, "POST", base + "/download", &body, token);
    if (!answer) return base::Fail(answer.error());
    if (loggedIn && pass == 1 &&
        (answer->status == 401 ||
         (answer->status == 500 && base::LowerASCII(answer->body).find("invalid") != std::string::npos))) {
      // With the token gone, loginForAccount in the next pass has to ask the server for a new one.
      invalidateToken();
      continue;
    }
    // The body is read before the status is judged, because the quota error for a 406 takes its
    // numbers from it.
    Download d;
    json::value v;
    if (auto parsed = base::ParseJSON(answer->body)) v = std::move(*parsed);
    if (v.is_object()) {
      base::JSONFields f(v);
      f.Text("link", d.Link);
      f.Text("file_name", d.FileName);
      f.Integer("remaining", d.Remaining);
      if (!f.Outcome()) d = Download{};
      d.ResetAtMs = resetOf(v.as_object());
    }
    if (answer->status == 406) return base::Fail(NewQuotaError(d.Remaining, d.ResetAtMs));
    if (answer->status != 200) return base::Fail(upstreamOf(answer->status, answer->body));
    if (!d.Link.empty()) return d;
    // A missing link with downloads left is the server's failure; with none left it means that the
    // quota is used up.
    if (d.Remaining > 0) return base::Fail(NewUpstreamError(200, "empty download link"));
    return base::Fail(NewQuotaError(d.Remaining, d.ResetAtMs));
  }
}

base::Result<void> Client::FetchTo(const base::Context& ctx, const std::string& link, const std::string& dest) {
  httplog::Request req;
  req.url = link;
  // The link gets only the User-Agent: neither the key nor the token is sent along.
  req.headers = {{"User-Agent", ua_}};
  // One byte above the limit lets the size check below tell a file of exactly MaxFileBytes from a
  // longer one.
  req.maxBody = MaxFileBytes + 1;
  req.cutBody = true;
  auto resp = send(ctx.WithTimeout(FetchTimeLimit), std::move(req));
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(NewUpstreamError(resp->status, "subtitle link fetch failed"));
  if (resp->body.size() > MaxFileBytes) return base::Fail(NewUpstreamError(200, "subtitle file too large"));
  // SubRip and WebVTT cues put "-->" between their start and end times. A body without it is
  // refused before anything is written.
  if (base::TrimSpace(resp->body).empty() || resp->body.find("-->") == std::string::npos) {
    return base::Fail(NewUpstreamError(200, "not a subtitle file (empty or no cue timings)"));
  }
  std::filesystem::path path(dest);
  if (auto ok = base::MkdirAll(path.parent_path().string(), base::PrivateDirMode); !ok) return ok;
  // The temporary file lies beside dest, so the rename stays in one folder and replaces an old
  // file in a single step; a failed write leaves the old one as it was.
  const std::string tmp = dest + ".tmp";
  if (auto ok = writeFile(tmp, resp->body); !ok) return ok;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", dest, err));
  }
  return {};
}

base::Result<Account> Client::CheckCredentials(const base::Context& ctx) {
  if (hooks_.apiKey().empty()) return base::Fail(ErrNoAPIKey);
  // A cached token would let loginForAccount return without asking the server and without an
  // account.
  invalidateToken();
  auto acct = loginForAccount(ctx);
  if (!acct) return base::Fail(acct.error());
  // This happens when another call logs in with the same credentials between the two steps above.
  if (!*acct) return base::Fail("opensubtitles: login gave no account");
  return **acct;
}

}  // namespace orvo::opensubtitles
