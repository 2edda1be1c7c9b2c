/*
 * Reports the server's port, addresses and settings to the cloud and passes the cloud's answer
 * back to the owner. RunHeartbeat blocks its caller in Loop::run, which sends one beat and then
 * waits until the next is due, a kick comes or the network changes. A beat gathers the extras,
 * notes the port and addresses it is about to send, and calls PutStatus, whose answer DecodeStatus
 * reads. The count of failures in a row sets the next wait, and the noted port and addresses are
 * what the change check compares against. The hooks run on the loop's own thread, so a slow one
 * delays the next beat.
 */
#include "cloud/heartbeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/json_read.h"
#include "cloud/api_error.h"
#include "directzone/directzone.h"

namespace orvo::cloud {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto Interval = 300s;
constexpr auto MaxJitter = 30s;
constexpr auto FirstBackoff = 75s;
constexpr auto MaxBackoff = 900s;
// How often the port and the LAN addresses are compared with the last heartbeat's.
constexpr auto ChangeCheck = 60s;
constexpr auto ExtrasLimit = 5s;
constexpr auto BeatLimit = 30s;

json::array TextList(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Shared by the heartbeat answer and Reachability::FromJSON, so both accept the same keys, which
// are also the ones ToJSON writes. Wrong fields show up in the caller's Outcome check, not here.
void ReadReachability(base::JSONFields& f, Reachability& r) {
  f.Boolean("directOk", r.DirectOK);
  f.Text("checkedAt", r.CheckedAt);
  f.Text("error", r.Error);
  f.Text("probedUri", r.ProbedURI);
}

base::Result<StatusResult> DecodeStatus(const json::value& answer) {
  if (!answer.is_object()) return base::Fail("cloud: heartbeat answer is not a JSON object");
  StatusResult out;
  base::JSONFields f(answer);
  // The optional is set only when the field is there, which keeps "not observed" apart from an
  // empty address.
  if (f.Has("observedPublicAddress")) {
    std::string observed;
    f.Text("observedPublicAddress", observed);
    out.ObservedPublicAddress = std::move(observed);
  }
  f.Object("reachability", [&](base::JSONFields& r) { ReadReachability(r, out.Reach); });
  f.Object("relay", [&](base::JSONFields& r) {
    r.Boolean("assigned", out.RelayAssigned);
    r.Text("endpoint", out.RelayEndpoint);
  });
  f.Text("grantsCursorLatest", out.GrantsCursorLatest);
  f.Boolean("certRenewalDue", out.CertRenewalDue);
  f.Text("watchStateCursorLatest", out.WatchStateCursorLatest);
  // The readers above return nothing; their errors surface here, so this check has to follow the
  // last read.
  if (auto r = f.Outcome(); !r) return base::Fail(r.error());
  return out;
}

// The wait before the next beat after n failures in a row, without the jitter.
std::chrono::seconds Backoff(int failures) { return failures == 0 ? Interval : FailureBackoff(failures); }

// Holds the state between beats without a lock, because it is touched only on the thread inside
// run. opts_ must stay declared before timer_, whose initializer reads it.
class Loop {
 public:
  Loop(Client& client, const base::Logger& log, HeartbeatOptions opts)
      : client_(client),
        log_(log),
        opts_(std::move(opts)),
        timer_(opts_.timer ? *opts_.timer : base::SteadyTimer()),
        rng_(std::random_device{}()) {}

  void run(const base::Context& ctx) {
    beat(ctx);
    for (;;) {
      // The due time is fixed once per wait, jitter included, so the 60 s slices below do not push
      // it back. With no failures and a jitter of 12 s it lies 312 s ahead, which makes five full
      // slices and one of 12 s.
      auto due = timer_.Now() + Backoff(failures_) + jitter();
      for (;;) {
        auto now = timer_.Now();
        if (now >= due) break;
        if (timer_.Wait(ctx, opts_.kick, std::min<base::Timer::Clock::duration>(due - now, ChangeCheck))) {
          log_.Debug("Heartbeat kicked — a pref or candidate changed");
          break;
        }
        if (ctx.Done()) return;
        // Once the beat is due the comparison is skipped, as a beat follows anyway.
        if (timer_.Now() < due && changed()) {
          log_.Info("Network change detected — heartbeating");
          break;
        }
      }
      // Leaving the inner loop does not mean that ctx still runs, so it is checked again before a
      // request is made.
      if (ctx.Done()) return;
      beat(ctx);
    }
  }

 private:
  base::Timer::Clock::duration jitter() {
    // Both bounds of the distribution are inclusive, hence the - 1: the jitter runs from 0 to
    // 29,999 ms.
    std::uniform_int_distribution<int64_t> ms(0, std::chrono::milliseconds(MaxJitter).count() - 1);
    return std::chrono::milliseconds(ms(rng_));
  }

  std::vector<std::string> addresses() const { return directzone::LocalAddresses(opts_.advertise, extras_.Interface); }
  int port() const { return opts_.port ? opts_.port() : 0; }
  // Uses the interface from the last beat's extras, so a newly preferred interface is not noticed
  // here; it takes a kick or the next regular beat.
  bool changed() const { return port() != sentPort_ || addresses() != sentAddresses_; }

  void beat(const base::Context& ctx) {
    const StatusHooks& hooks = opts_.hooks;
    // Must come before addresses(), which filters by the interface these extras name. Without the
    // hook the defaults of Extras are sent.
    extras_ = hooks.GetExtras ? hooks.GetExtras(ctx.WithTimeout(ExtrasLimit)) : Extras{};
    // The signature is taken before sending, so a failed attempt counts for change detection too.
    sentAddresses_ = addresses();
    sentPort_ = port();
    bool httpsReady = hooks.HTTPSReady && hooks.HTTPSReady();
    auto result = PutStatus(ctx.WithTimeout(BeatLimit), client_, port(), sentAddresses_, httpsReady, extras_);
    if (!result) {
      // A removed server is not counted as a failure when the owner has a hook for it: failures_
      // stays as it was and the loop goes on until ctx ends. Without the hook it backs off like
      // any other failure.
      if (IsServerGone(result.error()) && hooks.OnGone) {
        log_.Warn(fmt::format("Heartbeat: the broker no longer knows this server — it was removed from its account: {}",
                              result.error().Message()));
        hooks.OnGone();
        return;
      }
      ++failures_;
      log_.Warn(fmt::format("Heartbeat failed ({} in a row): {}", failures_, result.error().Message()));
      return;
    }
    if (failures_ > 0) log_.Info(fmt::format("Heartbeat recovered after {} failures", failures_));
    failures_ = 0;
    log_.Debug(fmt::format("Heartbeat sent — port {}, {} local addresses, httpsReady {}", port(), sentAddresses_.size(),
                           httpsReady));
    if (hooks.OnResult) hooks.OnResult(*result);
  }

  Client& client_;
  const base::Logger& log_;
  HeartbeatOptions opts_;
  base::Timer& timer_;
  std::mt19937_64 rng_;
  int failures_ = 0;
  Extras extras_;
  int sentPort_ = 0;
  std::vector<std::string> sentAddresses_;
};

}  // namespace

std::chrono::seconds FailureBackoff(int failures) {
  // Doubles from 75 s: 75, 150, 300, 600, then 16 * 75 = 1200 cut to 900. The exponent stops at 4,
  // so a long run of failures cannot overflow the shift, and a count below 1 is treated as 1.
  return std::min(FirstBackoff * (1 << std::min(std::max(failures, 1) - 1, 4)), MaxBackoff);
}

json::value Reachability::ToJSON() const {
  // An unknown verdict is written as null, so it cannot be mistaken for false.
  json::object o{{"directOk", DirectOK ? json::value(*DirectOK) : json::value(nullptr)}, {"checkedAt", CheckedAt}};
  if (!Error.empty()) o["error"] = Error;
  if (!ProbedURI.empty()) o["probedUri"] = ProbedURI;
  return o;
}

base::Result<Reachability> Reachability::FromJSON(const json::value& v) {
  if (!v.is_object()) return base::Fail("reachability is not a JSON object");
  Reachability r;
  base::JSONFields f(v);
  ReadReachability(f, r);
  if (auto ok = f.Outcome(); !ok) return base::Fail(ok.error());
  return r;
}

bool IsServerGone(const base::Error& err) {
  // Status and code must both match. A 404 with some other code, for example, stays an ordinary
  // failure and does not make the loop report the server as removed.
  const APIError* api = AsAPIError(err);
  return api && ((api->Status == 404 && api->Code == "not_found") ||
                 (api->Status == 401 && api->Code == "server_not_registered"));
}

base::Result<StatusResult> PutStatus(const base::Context& ctx, Client& client, int port,
                                     const std::vector<std::string>& localAddresses, bool httpsReady,
                                     const Extras& extras) {
  json::object body{{"version", client.Version()},
                    {"port", port},
                    {"localAddresses", TextList(localAddresses)},
                    {"natMethod", extras.NATMethod.empty() ? "none" : extras.NATMethod},
                    {"httpsReady", httpsReady},
                    {"capabilities", json::array{"directplay"}},
                    {"httpsRequired", extras.HTTPSRequired},
                    {"relayEnabled", extras.RelayEnabled},
                    {"customConnections", TextList(extras.CustomConnections)}};
  // The public port and the name are sent only when set; the fields above go out in every beat.
  if (extras.PublicPort > 0) body["publicPort"] = extras.PublicPort;
  if (!extras.Name.empty()) body["name"] = extras.Name;
  std::string path = "/v1/servers/" + client.ServerID() + "/status";
  StatusResult out;
  // The callback can return no more than success or an error, so the decoded answer leaves through
  // out. A decoding error fails the whole beat, even though the request itself went through.
  auto sent = client.WithBearer(ctx, [&](const std::string& token) -> base::Result<void> {
    auto answer = client.SendJSON(ctx, "PUT", path, token, body);
    if (!answer) return base::Fail(answer.error());
    auto decoded = DecodeStatus(*answer);
    if (!decoded) return base::Fail(decoded.error());
    out = std::move(*decoded);
    return {};
  });
  if (!sent) return base::Fail(sent.error());
  return out;
}

void RunHeartbeat(const base::Context& ctx, Client& client, const base::Logger& log, HeartbeatOptions opts) {
  Loop(client, log, std::move(opts)).run(ctx);
}

}  // namespace orvo::cloud
