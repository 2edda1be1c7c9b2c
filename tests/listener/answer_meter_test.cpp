// The answer meter: what a client takes of an answer pays for the answer's time at the floor
// rate, only while the server waits on the client, only for that answer, and never further than
// the patience ahead.
#include "listener/answer_meter.h"

#include <gtest/gtest.h>

namespace orvo::listener {
namespace {

using namespace std::chrono_literals;

constexpr int64_t Second = 1'000'000'000;

TEST(AnswerMeter, CreditIsTheAnswersOwnAndReachesNoFurtherThanThePatience) {
  AnswerMeter m(1000, 2s);  // 1000 bytes a second
  m.Sent(500);              // the head of an earlier answer, still in the socket
  m.Resume(10 * Second);
  EXPECT_FALSE(m.Sample(500));  // the first look only marks where the answer starts
  EXPECT_EQ(m.PaidUntil(10 * Second), 10 * Second);
  m.Sent(1000);
  EXPECT_TRUE(m.Sample(500));  // 1000 bytes taken: a second's worth
  EXPECT_EQ(m.PaidUntil(10 * Second), 11 * Second);
  EXPECT_FALSE(m.Sample(500));
  // At work for 5 s: the answer's clock stands still meanwhile.
  m.Pause(11 * Second);
  m.Resume(16 * Second);
  EXPECT_EQ(m.PaidUntil(16 * Second), 16 * Second);
  // A fast client earns no more than the patience ahead of now.
  m.Sent(100'000);
  EXPECT_TRUE(m.Sample(0));
  EXPECT_EQ(m.PaidUntil(17 * Second), 19 * Second);

  // The next answer earns nothing from this one.
  m.Reset();
  m.Resume(30 * Second);
  EXPECT_FALSE(m.Sample(0));
  EXPECT_EQ(m.PaidUntil(30 * Second), 30 * Second);
  m.Sent(2000);
  EXPECT_TRUE(m.Sample(0));
  EXPECT_EQ(m.PaidUntil(30 * Second), 32 * Second);
}

}  // namespace
}  // namespace orvo::listener
