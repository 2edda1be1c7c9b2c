#include "main/signals.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace orvo::cmd {

namespace {

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void Signals::Block() {
  sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Signals::Start(base::Context ctx) {
  watcher_ = std::jthread([this, ctx = std::move(ctx)](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "signals");
    sigset_t set = handledSignals();
    // A short wait keeps Release prompt without a second wake-up channel.
    timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) ctx.Cancel();  // a second one finds it cancelled
      if (sig == SIGUSR1) dumps_.Notify();
    }
  });
}

void Signals::Release() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  watcher_.join();
}

}  // namespace orvo::cmd
