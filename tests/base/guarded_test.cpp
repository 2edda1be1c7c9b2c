// An event loop under the guard: a handler's fault is logged and ends that handler only.
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capture_log.h"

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
