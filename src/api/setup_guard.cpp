// The guard of the four setup calls, which carry no token: a header no plain form or image can
// send, a JSON body, same-origin browsers only, and only local peers naming a local host.
#include "api/setup_guard.h"

#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>

#include "api/ip.h"
#include "api/reply.h"
#include "base/text.h"
#include "config/config.h"

namespace orvo::api {

namespace {

const problem::Problem SameOriginOnly = problem::New(403, "forbidden", "Setup is same-origin only");

// The media type of a Content-Type value, lower-cased, without its parameters.
std::string mediaType(std::string_view value) {
  return base::LowerASCII(base::TrimSpace(value.substr(0, value.find(';'))));
}

// The host of a Host header, lower-cased, without its port and a final dot ("[::1]" gives "::1").
std::string hostName(std::string_view host) {
  host = base::TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return close == std::string_view::npos ? "" : base::LowerASCII(host.substr(1, close - 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::LowerASCII(host);
}

std::string thisHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

}  // namespace

bool SetupCallIsLocal(const listener::Request& r, const config::Credential* cred, std::string_view thisHost) {
  if (listener::IsTunnel(r)) return false;
  auto peer = ParseIP(HostOf(r.remoteAddr));
  if (!peer || !(peer->Loopback() || peer->Private() || peer->LinkLocalUnicast())) return false;

  std::string host = hostName(r.header.Get("Host"));
  if (host.empty()) return false;
  if (ParseIP(host) || host == "localhost" || host.find('.') == std::string::npos) return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"})
    if (host.ends_with(suffix)) return true;
  if (!thisHost.empty() && host == base::LowerASCII(thisHost)) return true;
  if (!cred) return false;
  // One address label in front of "<server hash>.<direct zone>".
  std::string direct = "." + base::LowerASCII(cred->serverHash + "." + cred->directZone);
  return host.size() > direct.size() && host.ends_with(direct) && host.find('.') == host.size() - direct.size();
}

bool GuardSetup(listener::Request& r, listener::ResponseWriter& w, const config::Config& cfg) {
  if (r.header.Get("X-Orvo-Setup") != "1") {
    writeProblem(w, problem::New(403, "forbidden", "Setup calls need the X-Orvo-Setup header"));
    return false;
  }
  if (r.method != "GET" && r.method != "HEAD" && mediaType(r.header.Get("Content-Type")) != "application/json") {
    writeProblem(w, problem::New(415, "validation_failed", "Setup calls are application/json"));
    return false;
  }
  if (r.header.Has("Origin")) {
    std::string_view origin = r.header.Get("Origin");
    auto url = boost::urls::parse_absolute_uri(origin);
    if (origin == "null" || !url || !base::EqualFold(url->encoded_host_and_port(), r.header.Get("Host"))) {
      writeProblem(w, SameOriginOnly);
      return false;
    }
  }
  if (r.header.Has("Sec-Fetch-Site")) {
    std::string_view site = r.header.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") {
      writeProblem(w, SameOriginOnly);
      return false;
    }
  }
  if (!SetupCallIsLocal(r, cfg.ClaimedCredential().get(), thisHostName())) {
    writeProblem(w, problem::New(403, "forbidden", "Setup is local only"));
    return false;
  }
  return true;
}

}  // namespace orvo::api
