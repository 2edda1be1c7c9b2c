// An event loop under the guard: a handler's fault is logged and ends that handler only, and a
// fault that keeps coming back neither floods the log nor spins; a task's fault ends that task.
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "blocking_call.h"
#include "capture_log.h"
#include "eventually.h"

TEST(RunLoop, AHandlersFaultIsLoggedAndTheOtherHandlersStillRun) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  boost::asio::io_context ioc;
  std::vector<int> ran;
  boost::asio::post(ioc, [&] { ran.push_back(1); });
  boost::asio::post(ioc, [&] { throw std::runtime_error("cancel: Bad file descriptor"); });
  boost::asio::post(ioc, [&] { ran.push_back(3); });
  boost::asio::post(ioc, [&] { throw 42; });
  boost::asio::post(ioc, [&] { ran.push_back(5); });

  orvo::base::RunLoop(orvo::base::Logger(capture), "test loop", [&] { ioc.run(); });

  EXPECT_EQ(ran, (std::vector<int>{1, 3, 5}));
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, orvo::base::level::Error);
  EXPECT_EQ(records[0].message, "test loop: cancel: Bad file descriptor");
  EXPECT_EQ(records[1].message, "test loop: unknown exception");
}

TEST(Guarded, AnswersWhetherTheStepReturnedAndHandsOnTheFault) {
  std::vector<std::string> faults;
  auto note = [&](std::string_view what) { faults.emplace_back(what); };
  EXPECT_TRUE(orvo::base::Guarded([] {}, note));
  EXPECT_FALSE(orvo::base::Guarded([] { throw std::length_error("too long"); }, note));
  // A fault of the fault's own handler goes no further either.
  EXPECT_FALSE(orvo::base::Guarded([] { throw std::runtime_error("first"); },
                                   [](std::string_view) { throw std::runtime_error("second"); }));
  EXPECT_EQ(faults, (std::vector<std::string>{"too long"}));
}

// A loop whose fault comes back with every run: the first is logged in full, the repeats folded
// into lines that grow further apart, with what is left told when the loop ends; a new fault is
// told in full again. Counted over a fixed number of faults.
TEST(RunLoop, ARepeatingFaultIsFoldedIntoFewLines) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  int runs = 0;
  orvo::base::RunLoop(orvo::base::Logger(capture), "test loop",
                      [&] {
                        ++runs;
                        if (runs <= 40) throw std::runtime_error("same");
                        if (runs == 41) throw std::runtime_error("other");
                      },
                      {}, {.first = std::chrono::milliseconds(1), .cap = std::chrono::milliseconds(2)});

  EXPECT_EQ(runs, 42);
  std::vector<std::string> lines;
  for (const auto& r : capture->records()) {
    EXPECT_EQ(r.level, orvo::base::level::Error) << r.message;
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "test loop: same",
                       "test loop: same (repeated 2 times)",
                       "test loop: same (repeated 4 times)",
                       "test loop: same (repeated 8 times)",
                       "test loop: same (repeated 16 times)",
                       "test loop: same (repeated 9 times)",
                       "test loop: other",
                   }));
}

// After its first fault the loop runs again at once; after the second it pauses (here for an
// hour), so it does not spin, and a stop ends the pause at once, without another run.
TEST(RunLoop, ThePauseAfterRepeatedFaultsEndsOnStop) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  std::stop_source stop;
  // Shared with the call, which a failing test leaves behind.
  auto runs = std::make_shared<std::atomic<int>>(0);
  orvo::testing::BlockingCall loop([log = orvo::base::Logger(capture), token = stop.get_token(), runs] {
    orvo::base::RunLoop(log, "test loop",
                        [&] {
                          ++*runs;
                          throw std::runtime_error("again");
                        },
                        token, {.first = std::chrono::hours(1), .cap = std::chrono::hours(1)});
  });
  ASSERT_TRUE(orvo::testing::Eventually([&] { return runs->load() == 2; }));
  stop.request_stop();
  ASSERT_TRUE(loop.Returned()) << "the pause did not end on stop";
  EXPECT_EQ(runs->load(), 2);
  EXPECT_EQ(capture->records().size(), 2u);  // the first in full, the one repeat told at the end
}

TEST(RunTask, AFaultEndsTheTaskAndIsLoggedAtError) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  orvo::base::Logger log(capture);
  EXPECT_TRUE(orvo::base::RunTask(log, "Task quiet", [] {}));
  EXPECT_FALSE(
      orvo::base::RunTask(log, "Task scan queue", [] { throw std::runtime_error("read /m/Films: I/O error"); }));
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, orvo::base::level::Error);
  EXPECT_EQ(records[0].message, "Task scan queue ended by a fault: read /m/Films: I/O error");
}

// A task whose body faults ends alone, logged at ERROR and listed as failed; the group's other
// tasks run on, and stopping the group returns.
TEST(Tasks, AFaultingTaskEndsAloneAndTheGroupStillStops) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  orvo::testing::BlockingCall stopped([capture] {
    orvo::base::Tasks tasks(orvo::base::Context().WithCancel(), orvo::base::Logger(capture));
    tasks.Spawn("scan queue", [](const orvo::base::Context&, orvo::base::TaskState&) {
      throw std::runtime_error("directory iterator cannot open directory: Input/output error");
    });
    tasks.Spawn("analysis worker", [](const orvo::base::Context& ctx, orvo::base::TaskState& state) {
      state.Set("waiting");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      ctx.Wait(lock, cv, [] { return false; });
    });
    EXPECT_TRUE(orvo::testing::Eventually([&] {
      auto list = tasks.List();
      return list.size() == 2 && list[0].state == "failed" && list[1].state == "waiting";
    }));
    tasks.Stop();
    EXPECT_EQ(tasks.List()[1].state, "ended");
  });
  ASSERT_TRUE(stopped.Returned()) << "the group did not stop";
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, orvo::base::level::Error);
  EXPECT_EQ(records[0].message,
            "Task scan queue ended by a fault: directory iterator cannot open directory: Input/output error");
}
