#include "listener/handler_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/guarded.h"

namespace orvo::listener {

namespace {

// How long a thread that just went idle watches for work before it sleeps: about a
// microsecond, the gap between two requests of a busy connection.
constexpr int SpinRounds = 64;

void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

HandlerPool::HandlerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit, std::size_t keepWarm,
                         base::Logger log)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      idleLimit_(idleLimit),
      keepWarm_(keepWarm),
      log_(std::move(log)) {}

HandlerPool::~HandlerPool() {
  std::vector<Worker*> wake;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake.swap(idle_);
    for (Worker* w : wake) w->granted = true;
  }
  for (Worker* w : wake) HandlerPool::wake(w);
  // No worker retires once stopping: the lists stay as they are.
  for (auto& w : workers_) w->thread.join();
  for (auto& w : retired_) w->thread.join();
}

std::size_t HandlerPool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void HandlerPool::Submit(std::function<void()> work) {
  Worker* handed = nullptr;
  std::vector<std::unique_ptr<Worker>> ended;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      handed = idle_.back();
      idle_.pop_back();
      handed->granted = true;
      handed->work = std::move(work);
    } else if (workers_.size() >= maxThreads_) {
      queue_.push_back(std::move(work));
      return;
    } else {
      auto w = std::make_unique<Worker>();
      Worker* self = w.get();
      w->work = std::move(work);  // its first work, still here should the thread not start
      try {
        w->thread = std::thread([this, self] { loop(self); });
      } catch (const std::system_error& e) {
        // With threads at work it waits for one of them, as work past the cap does; with none it
        // cannot run at all, and the caller hears so.
        if (workers_.empty()) throw;
        log_.Error(std::string("http: no new handler thread — the work waits for a running one: ") + e.what());
        queue_.push_back(std::move(w->work));
        return;
      }
      workers_.push_back(std::move(w));
      ended.swap(retired_);
    }
  }
  if (handed) wake(handed);
  for (auto& w : ended) w->thread.join();
}

void HandlerPool::loop(Worker* w) {
  // Handlers and the answers they leave behind write to sockets whose clients may be gone: a
  // write there fails with EPIPE instead of raising SIGPIPE, whose default action ends the
  // process. (Child processes start from a thread of their own, with a mask of their own.)
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::function<void()> work = std::move(w->work);
  for (;;) {
    if (work) {
      base::Guarded(work, [&](std::string_view what) { log_.Error("http: handler thread: " + std::string(what)); });
      work = nullptr;
    }
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        work = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopping_) return;
      w->granted = false;
      w->state.store(Idle, std::memory_order_relaxed);
      idle_.push_back(w);
    }
    if (!awaitWork(w)) return;
    work = std::move(w->work);
  }
}

void HandlerPool::wake(Worker* w) {
  // Go is given under the worker's lock: once it has Go the worker may run its work, go idle,
  // retire and be destroyed by another submitter, but not before it takes this lock again.
  std::lock_guard lock(w->mu);
  if (w->state.exchange(Go, std::memory_order_acq_rel) == Sleeping) w->cv.notify_one();
}

bool HandlerPool::awaitWork(Worker* w) {
  for (int i = 0; i < SpinRounds; ++i) {
    if (w->state.load(std::memory_order_acquire) == Go) return true;
    spinPause();
  }
  std::unique_lock lock(w->mu);
  int idle = Idle;
  if (!w->state.compare_exchange_strong(idle, Sleeping, std::memory_order_acq_rel)) return true;  // Go came
  auto handed = [&] { return w->state.load(std::memory_order_acquire) == Go; };
  while (!w->cv.wait_for(lock, idleLimit_, handed)) {
    lock.unlock();
    {
      std::lock_guard poolLock(mu_);
      // A worker already handed work waits on for the signal that is on its way.
      if (!w->granted && retireLocked(w)) return false;
    }
    lock.lock();
  }
  return true;
}

bool HandlerPool::retireLocked(Worker* w) {
  if (stopping_ || workers_.size() <= keepWarm_) return false;
  std::erase(idle_, w);
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& p) { return p.get() == w; });
  retired_.push_back(std::move(*it));
  workers_.erase(it);
  return true;
}

}  // namespace orvo::listener
