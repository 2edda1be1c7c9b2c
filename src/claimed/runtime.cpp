/*
 * Runs a claimed server's work with the cloud: heartbeat, certificate, grants, watch state and
 * relay, on threads of their own. Activate builds a Generation that owns those threads and what
 * they use; Deactivate cancels it and sets it aside, and a later activation or the destructor
 * joins it. Heartbeat answers drive much of the rest: onResult compares them with the stored state
 * and wakes the loop concerned. activeMu_ guards the generations and relayMu_ the relay switch.
 * The loops hold their Generation by plain reference, so it must be joined before it is destroyed.
 */
#include "claimed/runtime.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <atomic>

#include "base/guarded.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "cloud/grants_sync.h"
#include "cloud/watch_calls.h"
#include "directzone/directzone.h"
#include "events/names.h"
#include "events/watch.h"
#include "prefs/keys.h"
#include "store/store.h"
#include "watchsync/puller.h"
#include "watchsync/uploader.h"

namespace orvo::claimed {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// How often the certificate loop checks whether the server still lacks a certificate.
constexpr auto CertTick = 60s;
// However often the cloud says a renewal is due, no certificate is asked for sooner than this
// after the last one was installed: a cloud that keeps saying so would otherwise have each new
// certificate's heartbeat ask for the next one at once.
constexpr auto RenewalGap = 10min;
// How long an idle loop waits before it looks at its context again.
constexpr auto IdleWait = 1h;

// Store keys for the cloud's last answers: onResult and setReachability write them, and start
// reads them back, so a changed key loses what was stored.
constexpr std::string_view ObservedKey = "net:observedPublicAddress";
constexpr std::string_view ReachabilityKey = "net:reachability";

// The preferences the heartbeat reports; a change of any of them kicks it.
constexpr std::string_view HeartbeatPrefs[] = {prefs::kRelayEnabled.key,          prefs::kCustomConnections.key,
                                               prefs::kManualPortMappingMode.key, prefs::kManualPublicPort.key,
                                               prefs::kSecureConnections.key,     prefs::kPreferredNetworkInterface.key,
                                               prefs::kFriendlyName.key};

std::string read(const Prefs& reads, const prefs::StrPref& p) { return reads.str(p.key, p.def); }
bool read(const Prefs& reads, const prefs::BoolPref& p) { return reads.boolean(p.key, p.def); }
int64_t read(const Prefs& reads, const prefs::IntPref& p) { return reads.integer(p.key, p.def); }

// "2026-03-14 10:00:00 +0000 UTC".
std::string ExpiryText(std::chrono::system_clock::time_point t) {
  // system_clock counts in UTC, so the zone can be fixed text. Flooring to seconds keeps %S from
  // printing a fraction.
  return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

// One activation: its context, client, certificate manager, kick queues and loops.
struct Runtime::Generation {
  base::Context ctx;
  std::unique_ptr<cloud::Client> client;
  std::shared_ptr<tlsmgr::Manager> tls;
  base::Wake kickHeartbeat, kickCert, kickPull;
  std::unique_ptr<watchsync::Puller> puller;
  std::unique_ptr<watchsync::Uploader> uploader;
  std::unique_ptr<events::Watch> prefWatch;
  std::vector<std::string> prefsSeen;  // the heartbeat preferences as last applied

  // The flag tells whether the loop is over without joining its thread, which could block.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu;
  std::vector<Task> tasks;
  // Must be set before the first spawn, which copies the pointer into the new thread.
  const base::Logger* log = nullptr;  // the runtime's, for a loop that a fault ends

  // done is set after RunTask returns, whether the body ended normally or by a fault, so a failed
  // loop does not keep its generation from being reaped.
  void spawn(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(tasksMu);
    tasks.push_back({std::thread([log = log, body = std::move(body), done] {
                       base::RunTask(*log, "Claimed runtime loop", body);
                       *done = true;
                     }),
                     done});
  }
  bool ended() {
    std::lock_guard lock(tasksMu);
    for (const auto& t : tasks)
      if (!*t.done) return false;
    return true;
  }
  // Takes the list out under the lock and joins without it, so that tasksMu is not held for as
  // long as the slowest loop takes to end.
  void join() {
    std::vector<Task> all;
    {
      std::lock_guard lock(tasksMu);
      all.swap(tasks);
    }
    for (auto& t : all) t.thread.join();
  }
};

Runtime::Runtime(Deps deps) : d_(std::move(deps)), timer_(d_.timer ? *d_.timer : base::SteadyTimer()) {}

Runtime::~Runtime() {
  std::vector<std::unique_ptr<Generation>> all;
  {
    std::lock_guard lock(activeMu_);
    all.swap(retired_);
    if (current_) all.push_back(std::move(current_));
  }
  // All are cancelled before the first join, so the loops wind down side by side and the wait is
  // for the slowest, not the sum. The joins come before the members go that the loops reach
  // through this.
  for (auto& gen : all) gen->ctx.Cancel();
  for (auto& gen : all) gen->join();
}

// Does nothing while a generation is active. activeMu_ is held through start, so two concurrent
// calls cannot both build one; a failed start leaves current_ empty and Activate can be called
// again.
base::Result<void> Runtime::Activate(const config::Credential& cred) {
  std::lock_guard lock(activeMu_);
  if (current_) return {};
  reapRetired();
  d_.log.Info(fmt::format("Claimed runtime activating (zone {})", cred.directZone));
  return start(cred);
}

// The caller holds activeMu_. Only generations whose loops have all finished are joined, so an
// activation does not wait for a slow one; the others stay for a later call or the destructor.
void Runtime::reapRetired() {
  std::erase_if(retired_, [](const std::unique_ptr<Generation>& gen) {
    if (!gen->ended()) return false;
    gen->join();
    return true;
  });
}

base::Result<void> Runtime::start(const config::Credential& cred) {
  auto gen = std::make_unique<Generation>();
  gen->log = &d_.log;
  gen->client = std::make_unique<cloud::Client>(cloud::ClientOptions{.baseURL = d_.cfg.cloud.apiURL,
                                                                     .tokenIssuer = d_.cfg.cloud.tokenIssuer,
                                                                     .version = d_.version,
                                                                     .log = d_.log},
                                                d_.id, d_.http, d_.callIDs);
  gen->ctx = d_.ctx.WithCancel();
  auto tls = tlsmgr::Manager::New(base::JoinPath(d_.cfg.IdentityDir(), "tls"), cred.serverHash, cred.directZone);
  // No loop has been started yet, so on failure the generation can simply be dropped.
  if (!tls) return base::Fail(tls.error());
  gen->tls = *tls;
  d_.tls.Set(gen->tls);
  Generation& g = *gen;

  g.spawn([this, &g] { certificateLoop(g); });
  // The wake stays pending until it is consumed, so it is not lost if the loop has not reached its
  // wait yet.
  if (!g.tls->HasCert()) g.kickCert.Notify();

  {
    // Binds the relay to this generation's client. It has to be in place before the preference
    // watcher first runs, since setRelay does nothing without it.
    std::lock_guard lock(relayMu_);
    relayStart_ = [this, &g](const base::Context& ctx) {
      if (d_.relay.run) g.spawn([this, &g, ctx] { d_.relay.run(ctx, *g.client); });
    };
  }

  // The cloud's view as last stored, so the API shows it before the first heartbeat answer.
  if (auto ip = d_.st.CloudState(d_.ctx, ObservedKey); ip && !ip->empty())
    observedIP_.Store(std::make_shared<const std::string>(*ip));
  if (auto stored = d_.st.CloudState(d_.ctx, ReachabilityKey); stored && !stored->empty()) {
    if (auto parsed = base::ParseJSON(*stored)) {
      // A stored verdict that does not parse or is not Known is passed over, and reachability_
      // stays as it was.
      if (auto verdict = cloud::Reachability::FromJSON(*parsed); verdict && verdict->Known())
        reachability_.Store(std::make_shared<const cloud::Reachability>(*verdict));
    }
  }

  // The preference watcher: subscribed before its first read, which also switches the relay.
  g.prefWatch = std::make_unique<events::Watch>(d_.bus, std::vector<std::string>{events::kPrefsChanged}, [this, &g] {
    setRelay(g.ctx, read(d_.prefs, prefs::kRelayEnabled));
    std::vector<std::string> seen;
    for (std::string_view key : HeartbeatPrefs) seen.push_back(d_.prefs.str(key, ""));
    seen.push_back(d_.cfg.ServerName());
    // prefsSeen is empty only on the first pass, because seen always holds at least the server
    // name. That pass just records the values; later ones kick the heartbeat when one of them
    // differs.
    if (!g.prefsSeen.empty() && seen != g.prefsSeen) g.kickHeartbeat.Notify();
    g.prefsSeen = std::move(seen);
  });
  g.spawn([&g] { g.prefWatch->Run(g.ctx); });

  g.puller = std::make_unique<watchsync::Puller>(
      d_.st,
      [&g](const base::Context& ctx, store::Store& st, const base::Logger& log, const std::string& user) {
        return cloud::SyncWatchState(ctx, *g.client, st, log, user);
      },
      d_.bus, d_.log);
  g.spawn([this, &g] { pullerLoop(g); });

  g.uploader = std::make_unique<watchsync::Uploader>(
      d_.st,
      [&g](const base::Context& ctx, const std::vector<cloud::WatchEvent>& events) {
        return cloud::PostWatchEvents(ctx, *g.client, events);
      },
      d_.log, d_.watchWake, timer_);
  g.spawn([&g] { g.uploader->Run(g.ctx); });

  g.spawn([this, &g] { grantsLoop(g); });
  // Asks for one grants sync at activation, without waiting for a heartbeat to report a new
  // cursor.
  d_.syncRequests.Notify();

  // The hooks and the kick pointer refer to g, which outlives the heartbeat because a generation
  // is joined before it is destroyed. The port is a callback rather than a fixed number:
  // listenPort when there is one, else the configured port.
  cloud::HeartbeatOptions hb{.port = [this] { return d_.listenPort ? d_.listenPort() : int(d_.cfg.server.port); },
                             .advertise = d_.cfg.server.advertiseAddresses,
                             .kick = &g.kickHeartbeat,
                             .hooks = {.HTTPSReady = [&g] { return g.tls->HasCert(); },
                                       .GetExtras = [this](const base::Context& ctx) { return extras(ctx); },
                                       .OnResult = [this, &g](const cloud::StatusResult& r) { onResult(g, r); },
                                       .OnGone = d_.onGone},
                             .timer = &timer_};
  g.spawn([this, &g, hb = std::move(hb)]() mutable { cloud::RunHeartbeat(g.ctx, *g.client, d_.log, std::move(hb)); });

  current_ = std::move(gen);
  return {};
}

// Ends the active generation without joining any thread, so a call from one of its own loops does
// not wait for itself. Without an active generation it does nothing, not even to the store.
void Runtime::Deactivate() {
  std::unique_ptr<Generation> gen;
  {
    std::lock_guard lock(activeMu_);
    if (!current_) return;
    gen = std::move(current_);
  }
  setRelay(gen->ctx, false);
  gen->ctx.Cancel();
  {
    // Its loops end on their own; they are joined at a later activation or at the end.
    std::lock_guard lock(activeMu_);
    retired_.push_back(std::move(gen));
  }
  // Uses the runtime's context, since the generation's own is already cancelled. A failure here or
  // below is logged and the deactivation goes on.
  if (auto r = d_.st.RevokeAllGrants(d_.ctx); !r) d_.log.Warn("revoking local grants failed", {base::Err(r.error())});
  if (auto r = d_.st.SetCloudState(d_.ctx, cloud::WatchStateCursorKey, ""); !r)
    d_.log.Warn("clearing watch-state cursor failed", {base::Err(r.error())});
  d_.log.Info("Claimed runtime deactivated — grants tombstoned, cloud loops stopped");
}

// relayStop_ is both the switch's state and the relay's own context: set means on. Asking for the
// state it already has does nothing, so the preference watcher can call this on every change. The
// child context lets the relay stop while the generation's other loops run on.
void Runtime::setRelay(const base::Context& ctx, bool on) {
  std::lock_guard lock(relayMu_);
  if (on) {
    // The ctx.Done() test keeps a generation that has been cancelled from switching the relay on.
    if (relayStop_ || !relayStart_ || !d_.relay.run || ctx.Done()) return;
    relayStop_ = ctx.WithCancel();
    relayStart_(*relayStop_);
    d_.log.Info("Relay tunnel enabled");
    return;
  }
  if (!relayStop_) return;
  relayStop_->Cancel();
  relayStop_.reset();
  d_.log.Info("Relay tunnel disabled");
}

bool Runtime::RelayConnected() const { return d_.relay.connected && d_.relay.connected(); }

std::string Runtime::ObservedPublicIP() const {
  auto ip = observedIP_.Load();
  return ip ? *ip : std::string();
}

std::optional<cloud::Reachability> Runtime::Reachability() const {
  auto r = reachability_.Load();
  if (!r) return std::nullopt;
  return *r;
}

cloud::Extras Runtime::extras(const base::Context&) const {
  cloud::Extras e;
  e.Name = d_.cfg.ServerName();
  e.Interface = read(d_.prefs, prefs::kPreferredNetworkInterface);
  e.HTTPSRequired = read(d_.prefs, prefs::kSecureConnections) == "required";
  e.RelayEnabled = read(d_.prefs, prefs::kRelayEnabled);
  e.CustomConnections = directzone::ComposeCustomConnections(read(d_.prefs, prefs::kCustomConnections));
  // The method stays empty and PublicPort keeps its default unless manual port mapping is switched
  // on.
  e.NATMethod = "";
  if (read(d_.prefs, prefs::kManualPortMappingMode)) {
    e.NATMethod = "manual";
    e.PublicPort = read(d_.prefs, prefs::kManualPublicPort);
  }
  return e;
}

void Runtime::onResult(Generation& g, const cloud::StatusResult& r) {
  if (d_.markCloudOK) d_.markCloudOK();
  // An absent, empty or unchanged address is skipped, so the store is written only when the
  // address changes. The value in memory is updated even if storing it fails.
  if (r.ObservedPublicAddress && !r.ObservedPublicAddress->empty() && *r.ObservedPublicAddress != ObservedPublicIP()) {
    observedIP_.Store(std::make_shared<const std::string>(*r.ObservedPublicAddress));
    if (auto w = d_.st.SetCloudState(g.ctx, ObservedKey, *r.ObservedPublicAddress); !w)
      d_.log.Warn("persisting observed public address failed", {base::Err(w.error())});
  }
  setReachability(r.Reach);
  // Cursors are compared for difference only, not for order. When the stored cursor cannot be
  // read, no sync is asked for.
  if (auto cursor = d_.st.CloudState(g.ctx, cloud::GrantsCursorKey); cursor && *cursor != r.GrantsCursorLatest)
    d_.syncRequests.Notify();
  if (!r.WatchStateCursorLatest.empty()) {
    if (auto cursor = d_.st.CloudState(g.ctx, cloud::WatchStateCursorKey);
        cursor && *cursor != r.WatchStateCursorLatest)
      g.kickPull.Notify();
  }
  if (r.CertRenewalDue) g.kickCert.Notify();
}

void Runtime::setReachability(const cloud::Reachability& verdict) {
  // An answer without a verdict keeps the last known one.
  if (!verdict.Known()) return;
  auto held = reachability_.Load();
  if (held && *held == verdict) return;
  reachability_.Store(std::make_shared<const cloud::Reachability>(verdict));
  if (auto w = d_.st.SetCloudState(d_.ctx, ReachabilityKey, base::WriteJSON(verdict.ToJSON())); !w)
    d_.log.Warn(fmt::format("Persisting the reachability verdict failed: {}", w.error().Message()));
  // Any change is stored, but only a first verdict or a change of DirectOK is logged: a new
  // ProbedURI with the same DirectOK stops here.
  if (held && held->DirectOK == verdict.DirectOK) return;
  std::string line = fmt::format("Broker reachability verdict: direct {}", *verdict.DirectOK);
  if (!verdict.ProbedURI.empty()) line += fmt::format(" (probed {})", verdict.ProbedURI);
  if (!verdict.Error.empty()) line += " — " + verdict.Error;
  d_.log.Info(line);
}

// Decides when to ask for a certificate; requestCertificate does the asking. A kick or a tick
// without a certificate sets wanted, and the request goes out once earliest has passed. With an
// install at 12:00, a kick at 12:03 sets wanted, the loop goes on waiting in steps of at most
// CertTick, and the request leaves at 12:10.
void Runtime::certificateLoop(Generation& g) {
  auto nextTick = timer_.Now() + CertTick;
  bool wanted = false;                        // a certificate is to be asked for, from `earliest` on
  base::Timer::Clock::time_point earliest{};  // the gap after an install, the back-off after a failure
  int failures = 0;                           // failed renewals in a row
  auto deferred = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - timer_.Now());
    d_.log.Debug(fmt::format("Certificate renewal due — next request in {}", base::FormatDuration(left)));
  };
  for (;;) {
    auto now = timer_.Now();
    if (wanted && now >= earliest) {
      wanted = false;
      // Read before the request, since a successful one installs a certificate and would change
      // the answer.
      bool renewal = g.tls->HasCert();
      if (requestCertificate(g)) {
        failures = 0;
        earliest = timer_.Now() + RenewalGap;
        // What was asked for while the request ran is answered by it.
        g.kickCert.Poll();
        // The cloud hears at once that HTTPS is ready.
        g.kickHeartbeat.Notify();
      } else if (renewal) {
        // A failed renewal is tried again on its own, later each time, as a failed heartbeat is.
        earliest = timer_.Now() + cloud::FailureBackoff(++failures);
        wanted = true;
        deferred();
      }
      // A server without a certificate asks again at the next tick.
      continue;
    }
    // A pending request can shorten the wait but not lengthen it past the next tick. If until has
    // already passed, the wait is skipped and the loop goes straight to the tick check.
    auto until = wanted ? std::min(nextTick, earliest) : nextTick;
    bool kicked = now < until && timer_.Wait(g.ctx, &g.kickCert, until - now);
    if (g.ctx.Done()) return;
    if (kicked) {
      // Logged only when the request becomes pending; further kicks during the delay add no line.
      if (!wanted && timer_.Now() < earliest) deferred();
      wanted = true;
      continue;
    }
    if (timer_.Now() >= nextTick) {
      // Counted from now rather than from the missed tick, so a long request does not leave a run
      // of overdue ticks behind.
      nextTick = timer_.Now() + CertTick;
      // An uncertified server asks again every minute.
      if (!g.tls->HasCert()) wanted = true;
    }
  }
}

// Builds the CSR, has the cloud sign it and installs the chain, stopping at the first step that
// fails. Each failure is logged here; the caller only schedules the next try.
bool Runtime::requestCertificate(Generation& g) {
  auto csr = g.tls->CSR();
  if (!csr) {
    d_.log.Error(fmt::format("Certificate: building the CSR failed: {}", csr.error().Message()));
    return false;
  }
  auto cert = g.client->RequestCertificate(g.ctx, *csr);
  if (!cert) {
    d_.log.Warn(fmt::format("Certificate request failed — will retry: {}", cert.error().Message()));
    return false;
  }
  int64_t expiresMs = std::chrono::duration_cast<std::chrono::milliseconds>(cert->ExpiresAt.time_since_epoch()).count();
  if (auto r = g.tls->InstallChain(cert->CertChainPEM, expiresMs); !r) {
    d_.log.Error(fmt::format("Certificate install failed: {}", r.error().Message()));
    return false;
  }
  d_.log.Info(fmt::format("Certificate installed — expires {}", ExpiryText(cert->ExpiresAt)));
  return true;
}

void Runtime::grantsLoop(Generation& g) {
  for (;;) {
    // False means that the hour passed or the context ended; only the latter ends the loop.
    if (!d_.syncRequests.Wait(g.ctx, IdleWait)) {
      if (g.ctx.Done()) return;
      continue;
    }
    auto result = cloud::SyncGrants(g.ctx, *g.client, d_.st, d_.log);
    if (result.Failure) {
      d_.log.Warn(fmt::format("Grants sync failed: {}", result.Failure->Message()));
      // There is no retry timer here: the next sync comes with the next request, such as from a
      // heartbeat whose cursor still differs from the stored one.
      continue;
    }
    if (result.Applied > 0) d_.bus.Publish(events::kGrantsChanged);
    if (!result.WatchSyncEnabled.empty()) {
      // The rows the store just marked go up; the users' cloud state comes down.
      d_.watchWake.Notify();
      for (const auto& user : result.WatchSyncEnabled) (void)g.puller->PullUser(g.ctx, user);
    }
  }
}

void Runtime::pullerLoop(Generation& g) {
  for (;;) {
    // Kicks that arrive during a pull merge into one pending wake, so at most one more pull
    // follows for them.
    if (g.kickPull.Wait(g.ctx, IdleWait)) (void)g.puller->PullAll(g.ctx);
    if (g.ctx.Done()) return;
  }
}

}  // namespace orvo::claimed
