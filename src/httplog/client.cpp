/*
 * Carries out one outgoing call as a loop of round trips. Do rewrites its own copy of the request
 * for each redirect, so changes to method, body and headers last for the later hops. Failures pass
 * through CallError, which names the method and URL of the hop that failed.
 */
#include "httplog/client.h"

#include <fmt/format.h>
#include <boost/url.hpp>
#include <cctype>

#include "base/text.h"

namespace orvo::httplog {

namespace {

// Go's form of a failed call: `Get "url": reason`.
base::Error CallError(const Request& req, const base::Error& reason) {
  std::string op = req.method.empty() ? "Get" : req.method.substr(0, 1);
  for (std::size_t i = 1; i < req.method.size(); ++i)
    op += char(std::tolower(static_cast<unsigned char>(req.method[i])));
  return reason.Wrap(op + " " + base::Quote(logmask::URLString(req.url)));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string host(u->host());
  for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// True when to is from's host or a subdomain of it: the credentials may follow.
bool SameOrSubdomain(const std::string& to, const std::string& from) {
  if (to == from) return true;
  // The dot check keeps look-alike names out: for "example.com", "api.example.com" has a dot at
  // index 3 and passes, while "badexample.com" has a "d" at index 2 and fails.
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

base::Result<std::string> Resolve(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return base::Fail(fmt::format("failed to parse Location header {}", base::Quote(location)));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) {
    return base::Fail(fmt::format("failed to parse Location header {}", base::Quote(location)));
  }
  // A fragment is meant for the client and is not part of what is sent to a server.
  out.remove_fragment();
  std::string scheme(out.scheme());
  if (scheme != "http" && scheme != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme {}", base::Quote(scheme)));
  }
  return std::string(out.buffer());
}

}  // namespace

base::Result<Response> Client::Do(const base::Context& parent, Request req) const {
  if (req.maxBody == 0) req.maxBody = opts_.maxBody;
  auto limit = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  // Made once, before the loop, so the time limit covers the whole chain of redirects and not each
  // hop.
  base::Context ctx = limit.count() > 0 ? parent.WithTimeout(limit) : parent.WithCancel();
  const std::string firstHost = HostOf(req.url);

  for (int hops = 0;; ++hops) {
    auto resp = transport_.RoundTrip(ctx, req);
    if (!resp) return base::Fail(CallError(req, resp.error()));
    if (resp->bodyError) return base::Fail(CallError(req, *resp->bodyError));
    std::string location = resp->Header("Location");
    if (opts_.maxRedirects < 0 || !IsRedirect(resp->status) || location.empty()) return resp;
    // With a maximum of 10, hops 0 to 9 are followed and the redirect answering the eleventh
    // request fails. With 0 the first redirect fails.
    if (hops >= opts_.maxRedirects) {
      return base::Fail(CallError(req, base::Error(fmt::format("stopped after {} redirects", opts_.maxRedirects))));
    }
    auto next = Resolve(req.url, location);
    if (!next) return base::Fail(CallError(req, next.error()));

    if (resp->status != 307 && resp->status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      // These headers described the body that was just dropped.
      DelHeader(req.headers, "Content-Type");
      DelHeader(req.headers, "Content-Length");
    }
    // Compared with the first host, not the previous hop. Headers removed here stay removed, even
    // if a later redirect leads back to that host.
    if (!SameOrSubdomain(HostOf(*next), firstHost)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization"}) {
        DelHeader(req.headers, h);
      }
    }
    req.url = std::move(*next);
  }
}

}  // namespace orvo::httplog
