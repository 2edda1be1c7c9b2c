#include "webhook/sender.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/guarded.h"
#include "base/json.h"
#include "events/names.h"
#include "logmask/mask.h"
#include "webhook/payload.h"

namespace orvo::webhook {

namespace {

using namespace std::chrono_literals;

constexpr auto PrefLimit = 5s;
// The task sleeps until woken; the limit only bounds a wait nobody ends.
constexpr auto IdleWait = 1h;

// Receivers are plain web addresses: anything else (files, other protocols) is never fetched.
bool usableURL(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  auto scheme = u->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) && !u->host().empty();
}

}  // namespace

Sender::Sender(SenderDeps deps)
    : deps_(std::move(deps)),
      transport_(deps_.transport, deps_.callIDs, httplog::Static(deps_.log), httplog::Constant("webhook")) {
  if (!deps_.retryWait)
    deps_.retryWait = [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.Sleep(d); };
}

Sender::~Sender() {
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
  sub_.Cancel();
  // Joined outside the lock: a delivery takes it to free its slot on the way out.
  std::array<std::thread, DeliverySlots> deliveries;
  {
    std::lock_guard lock(slotsMu_);
    for (std::size_t i = 0; i < slots_.size(); ++i) deliveries[i] = std::move(slots_[i].thread);
  }
  for (auto& t : deliveries)
    if (t.joinable()) t.join();
}

void Sender::Start(const base::Context& ctx, events::Bus& bus) {
  ctx_ = ctx.WithCancel();
  // Subscribe before the first read, so a settings change published in between is not lost.
  // Events of other types (a log line each, on a busy server) are turned away by the bus before
  // the settings are read.
  sub_ = bus.SubscribeFuncN(
      SubscriptionBuffer,
      events::Filter({events::kPrefsChanged, events::kActivity, events::kMediaPlay, events::kMediaResume,
                      events::kMediaPause, events::kMediaStop, events::kMediaScrobble},
                     [this](const events::Event& ev) { return wanted(ev); }),
      [this] { wake_.Notify(); });
  reload(ctx_);
  task_ = std::jthread([this] { base::RunTask(deps_.log, "Webhook sender", [this] { run(ctx_); }); });
}

bool Sender::wanted(const events::Event& ev) const {
  if (ev.type == events::kPrefsChanged) return MentionsWebhookPref(ev);
  auto cfg = cfg_.Load();
  if (!cfg || !cfg->Active()) return false;
  if (ev.type.starts_with("media.")) return true;
  if (!ev.data || !ev.data->is_object()) return false;
  auto* kind = ev.data->get_object().if_contains("kind");
  return kind && kind->is_string() && kind->get_string() == "item.added";
}

void Sender::run(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto ev = sub_.Queue().TryPop();
    if (!ev) {
      wake_.Wait(ctx, IdleWait);
      continue;
    }
    if (ev->type == events::kPrefsChanged) reload(ctx);
    else dispatch(ctx, *ev);
  }
  sub_.Cancel();
}

void Sender::reload(const base::Context& ctx) {
  cfg_.Store(std::make_shared<const Config>(ReadConfig(ctx.WithTimeout(PrefLimit), deps_.prefs)));
}

void Sender::dispatch(const base::Context& ctx, const events::Event& ev) {
  auto cfg = cfg_.Load();
  if (!cfg || !cfg->Active()) return;
  auto body = base::WriteJSON(Payload(ctx, deps_.st, {deps_.serverID, deps_.serverName()}, ev), true);
  for (const auto& url : cfg->urls) {
    auto slot = takeSlot();
    if (!slot) {
      deps_.log.Warn(fmt::format("Webhook {} to {} dropped — delivery backlog", ev.type, logmask::URLString(url)));
      continue;
    }
    std::lock_guard lock(slotsMu_);
    slots_[*slot].thread = std::thread([this, ctx, type = ev.type, url, body, slot = *slot] {
      base::RunTask(deps_.log, "Webhook delivery", [&] { deliver(ctx, type, url, body); });
      std::lock_guard done(slotsMu_);
      slots_[slot].busy = false;
    });
  }
}

std::optional<std::size_t> Sender::takeSlot() {
  std::lock_guard lock(slotsMu_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.busy) continue;
    // A finished delivery's thread is past its last step: joining it costs nothing.
    if (slot.thread.joinable()) slot.thread.join();
    slot.busy = true;
    return i;
  }
  return std::nullopt;
}

void Sender::deliver(const base::Context& ctx, const std::string& eventType, const std::string& url,
                     const std::string& body) {
  if (post(ctx, url, body)) return;
  if (!deps_.retryWait(ctx, RetryDelay)) return;
  if (!post(ctx, url, body))
    deps_.log.Warn(fmt::format("Webhook {} delivery to {} failed after a retry", eventType, logmask::URLString(url)));
}

bool Sender::post(const base::Context& ctx, const std::string& url, const std::string& body) {
  if (!usableURL(url)) return false;
  httplog::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "orvo-server-webhook/1"}};
  req.body = body;
  req.timeout = RequestLimit;
  // The answer's body is of no interest: the first byte past the cap ends the exchange.
  req.maxBody = 1;
  auto started = std::chrono::steady_clock::now();
  // The receiver is the address the owner configured: a redirect is an answer like any other
  // non-2xx status, never followed.
  auto resp = transport_.RoundTrip(ctx.WithTimeout(RequestLimit), req);
  if (!resp || resp->status < 200 || resp->status > 299) return false;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  deps_.log.Debug(
      fmt::format("Webhook delivered to {} ({}) in {:.2f}s", logmask::URLString(url), resp->status, took.count()));
  return true;
}

}  // namespace orvo::webhook
