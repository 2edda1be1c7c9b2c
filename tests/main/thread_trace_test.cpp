#include "main/thread_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace orvo::cmd;
using ::testing::HasSubstr;

namespace {

// A traced thread that holds the trace signal blocked until told to take it: its answers come
// only after the captures that asked for them gave up. It waits on a condition variable, as the
// run command's thread does.
class SlowThread {
 public:
  explicit SlowThread(ThreadTrace& trace)
      : thread_([this, &trace] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGRTMIN);
          ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
          trace.Enter();
          std::unique_lock lock(mu_);
          step_ = Entered;
          cv_.notify_all();
          cv_.wait(lock, [&] { return step_ >= Answer; });
          ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the queued signals arrive late here
          cv_.wait(lock, [&] { return step_ == Leave; });
          lock.unlock();
          trace.Leave();
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return step_ >= Entered; });
  }
  ~SlowThread() {
    to(Leave);
    thread_.join();
  }
  void answer() { to(Answer); }

 private:
  enum Step { Starting, Entered, Answer, Leave };
  void to(Step s) {
    std::lock_guard lock(mu_);
    step_ = s;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Step step_ = Starting;
  std::thread thread_;
};

TEST(ThreadTrace, AnswersThatCameTooLateNeverReachALaterCapture) {
  ThreadTrace trace;
  SlowThread slow(trace);
  EXPECT_EQ(trace.Capture(std::chrono::milliseconds(20)), "  (the thread did not answer)\n");
  EXPECT_EQ(trace.Capture(std::chrono::milliseconds(20)), "  (the thread did not answer)\n");
  // Both queued signals now arrive while the next captures run: each capture still reads
  // whole frames that no handler is writing (ThreadSanitizer watches the slot).
  slow.answer();
  for (int i = 0; i < 3; ++i) EXPECT_THAT(trace.Capture(std::chrono::seconds(30)), HasSubstr("  #0 "));
}

TEST(ThreadTrace, AThreadOutsideItsWaitIsNotSignalled) {
  ThreadTrace trace;
  EXPECT_EQ(trace.Capture(), "  (not waiting: the server is starting or stopping)\n");
}

}  // namespace
