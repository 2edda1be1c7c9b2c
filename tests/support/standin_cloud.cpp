/*
 * Starts a child program, learns its base URL from the first line it prints, and then drives it
 * over HTTP. The constructor blocks until that line arrives, so url_ is set before a caller can
 * use the object. The helpers that talk to the child build a JSON body or a path and hand it to
 * call, which turns transport errors and non-2xx answers into exceptions. What they return is
 * picked out of the JSON that call parsed. The destructor ends the child and waits for it.
 */
#include "standin_cloud.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <stdexcept>

#include "base/context.h"
#include "httplog/client.h"
#include "httplog/curl_transport.h"

namespace orvo::testing {

namespace {

namespace json = boost::json;

// Generous: the stand-in imports its crypto library first, and the machine may be loaded.
constexpr int ReadyLimitMs = 60000;
// The rest of the line after this prefix becomes the base URL, so the text must match the child's
// output up to and including the last space.
constexpr const char* ReadyPrefix = "standin-cloud listening on ";

// Reads one line from fd within the time limit; "" when none came.
std::string readLine(int fd) {
  std::string line;
  // One deadline covers the whole line: each poll gets only the time left, so a child that prints
  // slowly cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyLimitMs);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "";
    char c;
    // A read of 0 means the child closed its output, as when exec fails, so the wait ends at once
    // instead of running to the limit.
    if (::read(fd, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

// A missing key or a value that is not a string gives "", so callers see an empty field rather
// than an exception.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// The client is built from transport, and members are initialized in declaration order, so
// transport has to stay first.
struct StandinCloud::HTTP {
  httplog::CurlTransport transport;
  httplog::Client client{transport, {.timeout = std::chrono::seconds(60)}};
};

StandinCloud::StandinCloud(const std::vector<std::string>& extraArgs) : http_(std::make_unique<HTTP>()) {
  std::string program = std::string(ORVO_SOURCE_DIR) + "/tools/standin-cloud";
  std::vector<std::string> args = {program, "--port", "0", "--state", state_.file("state")};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  int out[2];
  // Both pipe ends close on exec. The copy that dup2 puts on descriptor 1 does not inherit the
  // flag, so the child keeps just its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("standin-cloud: pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("standin-cloud: fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until execv has read
    // them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now; otherwise the pipe would stay open after the child's
  // death and the read would not see its end.
  std::string line = readLine(out[0]);
  ::close(out[0]);
  if (!line.starts_with(ReadyPrefix)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A constructor that throws gets no destructor call, so the child is killed and reaped here
    // first.
    pid_ = -1;
    throw std::runtime_error("standin-cloud did not start: " + line);
  }
  url_ = line.substr(std::string_view(ReadyPrefix).size());
}

// Waiting matters for order: state_ is destroyed after this body, so the child has exited before
// its state folder is removed.
StandinCloud::~StandinCloud() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

json::value StandinCloud::call(const std::string& method, const std::string& path, const json::value& body) const {
  httplog::Request req;
  req.method = method;
  req.url = url_ + path;
  // Only a null body is left out; an empty object is still sent, as "{}".
  if (!body.is_null()) {
    req.body = json::serialize(body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = http_->client.Do(base::Context(), std::move(req));
  if (!resp) throw std::runtime_error("standin-cloud " + method + " " + path + ": " + resp.error().Message());
  // Integer division keeps the hundreds digit: 204 gives 2 and passes, 404 gives 4 and throws.
  if (resp->status / 100 != 2)
    throw std::runtime_error("standin-cloud " + method + " " + path + ": status " + std::to_string(resp->status) +
                             ": " + resp->body);
  if (resp->body.empty()) return nullptr;
  return json::parse(resp->body);
}

json::object StandinCloud::registerServer(const std::string& serverId, const json::object& publicJWK,
                                          const std::string& ownerUserId) {
  return call("POST", "/__admin/servers",
              json::object{{"serverId", serverId}, {"publicKey", publicJWK}, {"ownerUserId", ownerUserId}})
      .as_object();
}

CloudToken StandinCloud::mint(const TokenRequest& r) {
  json::object body;
  for (auto [key, value] :
       {std::pair{"serverId", &r.serverId}, std::pair{"userId", &r.userId}, std::pair{"role", &r.role},
        std::pair{"deviceId", &r.deviceId}, std::pair{"kid", &r.kid}, std::pair{"issuer", &r.issuer},
        std::pair{"audience", &r.audience}, std::pair{"alg", &r.alg}})
    if (!value->empty()) body[key] = *value;
  // These test whether a value is present, not what it is: a ttl of 0 is sent, and libraryIds
  // holding JSON null is sent as null, while an unset one is omitted.
  if (r.libraryIds) body["libraryIds"] = *r.libraryIds;
  if (r.ttl) body["ttl"] = *r.ttl;
  if (r.notBefore) body["notBefore"] = *r.notBefore;
  json::object answer = call("POST", "/__admin/tokens", body).as_object();
  return {text(answer, "token"), text(answer, "kid"), text(answer, "expiresAt")};
}

std::string StandinCloud::addKey(bool publish, bool current) {
  return text(call("POST", "/__admin/keys", json::object{{"publish", publish}, {"current", current}}).as_object(),
              "kid");
}

void StandinCloud::publishKey(const std::string& kid) { call("POST", "/__admin/keys/" + kid + "/publish"); }

json::object StandinCloud::ownerGrant(bool watchStateSync) {
  return json::object{{"grantId", "g1"},        {"userId", "owner"}, {"userType", "owner"},
                      {"displayName", "Owner"}, {"libraryIds", "*"}, {"restrictions", json::object{}},
                      {"revoked", false},       {"version", 1},      {"watchStateSync", watchStateSync}};
}

void StandinCloud::addGrants(const std::string& serverId, const json::array& items) {
  call("POST", "/__admin/grants", json::object{{"serverId", serverId}, {"items", items}});
}

void StandinCloud::addWatchState(const std::string& serverId, const json::array& items) {
  call("POST", "/__admin/watch-state", json::object{{"serverId", serverId}, {"items", items}});
}

json::array StandinCloud::watchEvents(const std::string& serverId) const {
  return call("GET", "/__admin/watch-events?serverId=" + serverId).as_object().at("events").as_array();
}

void StandinCloud::approveClaimRequest(const std::string& requestId, const std::string& ownerUserId) {
  call("POST", "/__admin/claim-requests/" + requestId + "/approve", json::object{{"ownerUserId", ownerUserId}});
}

std::string StandinCloud::claimCode(const std::string& ownerUserId) {
  return text(call("POST", "/__admin/claim-codes", json::object{{"ownerUserId", ownerUserId}}).as_object(),
              "claimToken");
}

void StandinCloud::setServer(const std::string& serverId, const json::object& fields) {
  call("POST", "/__admin/servers/" + serverId, fields);
}

void StandinCloud::fault(const Fault& f) {
  json::object body{{"path", f.path}, {"status", f.status}, {"times", f.times}, {"delayMs", f.delayMs}};
  // An empty but present body is sent too, which differs from leaving it unset.
  if (f.body) body["body"] = *f.body;
  call("POST", "/__admin/faults", body);
}

void StandinCloud::clearFaults() { call("DELETE", "/__admin/faults"); }

std::vector<ReceivedRequest> StandinCloud::requests(const std::string& prefix) const {
  std::vector<ReceivedRequest> out;
  // The answer needs a name: the loop walks an array inside it, and a temporary would be destroyed
  // before the first pass.
  json::value answer = call("GET", "/__admin/requests?path=" + prefix);
  for (const json::value& v : answer.as_object().at("requests").as_array()) {
    const json::object& o = v.as_object();
    out.push_back({text(o, "method"), text(o, "path"), text(o, "query"), text(o, "body"), o.at("headers").as_object()});
  }
  return out;
}

void StandinCloud::clearRequests() { call("DELETE", "/__admin/requests"); }

}  // namespace orvo::testing
