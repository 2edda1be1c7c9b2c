/*
 * Keeps one service advertisement in step with the last config handed in. Update stores the config
 * and moves a deadline; the timer thread waits for that deadline and runs apply, which either
 * edits the text record of the live registration or withdraws it and registers anew. A
 * registration gets its own cancellable context and a task that runs its responder. mu_ guards the
 * state that callers, the timer thread and the responder tasks share, and apply and withdraw
 * expect it to be held.
 */
#include "discovery/advertiser.h"

#include <fmt/format.h>

#include "base/guarded.h"

namespace orvo::discovery {

std::map<std::string, std::string> Config::Txt() const {
  std::map<std::string, std::string> t{
      {"serverId", ServerID}, {"name", Name}, {"port", std::to_string(Port)}, {"httpsReady", HTTPSReady ? "1" : "0"}};
  if (!DirectHostname.empty()) t["directHostname"] = DirectHostname;
  return t;
}

std::string Config::Identity() const {
  // Each part is quoted so that no name can make two identities collide.
  return fmt::format("{}|{:?}|{}|{:?}", Enabled ? "true" : "false", Name, Port, Iface);
}

namespace {

std::vector<std::string> TextStrings(const Config& c) {
  std::vector<std::string> out;
  for (const auto& [k, v] : c.Txt()) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Advertiser::Advertiser(base::Logger log, Platform platform, std::chrono::milliseconds debounce)
    : log_(std::move(log)),
      platform_(std::move(platform)),
      debounce_(debounce),
      timer_thread_([this](std::stop_token st) {
        base::RunLoop(
            log_, "mdns advertiser", [&] { timerLoop(st); }, st);
      }) {}

Advertiser::~Advertiser() {
  // Stop cancels a pending apply and the live registration first, so once the timer thread is
  // joined no new task can appear. The tasks are then moved out under mu_ and joined without it,
  // because a responder task locks mu_ before it ends and would deadlock with a holder.
  Stop();
  timer_thread_.request_stop();
  timer_thread_.join();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins each responder task; they take mu_ on their way out
}

void Advertiser::Update(const Config& cfg) {
  std::lock_guard lock(mu_);
  desired_ = cfg;
  // Each call moves the deadline: with a debounce of 1 s, updates at 0 s and 0.6 s lead to one
  // apply at 1.6 s, with the second config.
  timer_ = std::chrono::steady_clock::now() + debounce_;
  cv_.notify_all();
}

void Advertiser::Stop() {
  std::lock_guard lock(mu_);
  timer_.reset();
  withdraw();
  cv_.notify_all();
}

bool Advertiser::ApplyPending() const {
  std::lock_guard lock(mu_);
  return timer_.has_value();
}

void Advertiser::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!timer_) {
      cv_.wait(lock, stop, [&] { return timer_.has_value(); });
      continue;
    }
    // The deadline is copied because the wait releases mu_ and Update may replace timer_
    // meanwhile; a differing value means start over.
    auto at = *timer_;
    // Woken early when the timer was restarted or cancelled: look again.
    if (cv_.wait_until(lock, stop, at, [&] { return !timer_ || *timer_ != at; })) continue;
    if (stop.stop_requested()) break;
    timer_.reset();
    apply();
  }
}

void Advertiser::withdraw() {
  if (!cancel_) return;
  cancel_->Cancel();  // the responder says goodbye as it ends
  cancel_.reset();
  handle_ = -1;
  responder_.reset();
  running_ = false;
}

void Advertiser::failSoft(std::string_view what, const base::Error& err) {
  running_ = false;
  if (warned_) return;
  log_.Warn(std::string(what) + " — local discovery off until the network allows multicast", {base::Err(err)});
  warned_ = true;
}

void Advertiser::apply() {
  if (!desired_) return;
  Config want = *desired_;

  // cancel_ is empty after a failed start, so a repeated config tries again instead of matching
  // current_ here.
  if (cancel_ && want.Identity() == current_.Identity()) {
    if (want.Txt() != current_.Txt()) (void)responder_->UpdateText(handle_, TextStrings(want));
    current_ = want;
    return;
  }
  bool withdrew = cancel_.has_value();
  withdraw();
  current_ = want;
  if (!want.Enabled) {
    if (withdrew) log_.Info("mdns advertising stopped");
    return;
  }

  auto responder = platform_.newResponder();
  if (!responder) return failSoft("mdns responder unavailable", responder.error());
  ServiceSpec spec{want.Name, kServiceType, kDomain, "", TextStrings(want), {}, uint16_t(want.Port), {}};
  if (!want.Iface.empty()) spec.ifaces.push_back(want.Iface);
  auto service = platform_.newService(spec);
  if (!service) return failSoft("mdns service build failed", service.error());
  auto handle = (*responder)->Add(*service);
  if (!handle) return failSoft("mdns service registration failed", handle.error());

  base::Context ctx = base::Context().WithCancel();
  cancel_ = ctx;
  handle_ = *handle;
  responder_ = *responder;
  running_ = true;
  warned_ = false;
  log_.Info("mdns advertising", {{"instance", want.Name}, {"type", kServiceType}, {"port", want.Port}});

  // Erasing a finished task joins its thread while mu_ is held; done is set after the task's last
  // unlock, so that join cannot wait on this lock.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });  // each is at its last line
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([this, ctx, r = *responder, done] {
                          base::Result<void> result;
                          base::RunLoop(
                              log_, "mdns responder", [&] { result = r->Run(ctx); }, ctx.Token());
                          {
                            std::lock_guard lock(mu_);
                            // A replaced responder may end after its successor has started; the
                            // comparison keeps it from clearing the successor's running_.
                            if (responder_ == r) {
                              running_ = false;
                              if (!result && !ctx.Done())
                                log_.Warn("mdns responder exited", {base::Err(result.error())});
                            }
                          }
                          *done = true;
                        }),
                        done});
}

}  // namespace orvo::discovery
