/*
 * Checks that a request's principal is a pair of empty strings until it is set, and that its
 * logger is made once, even with eight threads asking together. A CaptureLog under the base logger
 * then shows that the request ID reaches the lines of the derived logger and not those of the
 * base.
 */
#include "reqlog/reqlog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture_log.h"

using namespace orvo;

namespace {

// The first match wins, and CaptureLog puts the logger's attributes ahead of those given with the
// call.
std::string AttrText(const base::LogRecord& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return a.value.Text();
  return "<none>";
}

}  // namespace

TEST(Reqlog, PrincipalIsEmptyUntilSet) {
  auto info = reqlog::New(std::nullopt, "abc123");
  EXPECT_EQ(info->ID, "abc123");
  EXPECT_LE(info->Start, std::chrono::system_clock::now());
  EXPECT_EQ(info->Principal(), std::make_pair(std::string(), std::string()));
  info->SetPrincipal("u-1", "owner");
  EXPECT_EQ(info->Principal(), std::make_pair(std::string("u-1"), std::string("owner")));
}

TEST(Reqlog, LoggerIsMadeOnceAndTagsLinesWithTheRequestID) {
  auto capture = std::make_shared<orvo::testing::CaptureLog>();
  auto info = reqlog::New(base::Logger(capture), "req-7");

  // Concurrent first calls still make a single logger.
  std::vector<std::shared_ptr<base::LogHandler>> handlers(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of the presized vector, so no lock is needed.
  for (auto& h : handlers) threads.emplace_back([&] { h = info->Logger().Handler(); });
  for (auto& t : threads) t.join();
  for (const auto& h : handlers) EXPECT_EQ(h, handlers[0]);
  EXPECT_NE(handlers[0], capture);  // derived, the base logger is left as it was

  info->Logger().Info("served", {base::Attr("status", 200)});
  base::Logger(capture).Info("untagged");
  auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(AttrText(records[0], "req"), "req-7");
  EXPECT_EQ(AttrText(records[0], "status"), "200");
  EXPECT_EQ(AttrText(records[1], "req"), "<none>");
}
