// The answer meter: what a client takes of an answer, from its first byte, pays for the answer's
// time at the floor rate, only while the server waits on the client, only for that answer, and
// never further than the patience ahead but for what the last step taken carries.
#include "listener/answer_meter.h"

#include <gtest/gtest.h>

namespace orvo::listener {
namespace {

using namespace std::chrono_literals;

constexpr int64_t Second = 1'000'000'000;

TEST(AnswerMeter, CreditIsTheAnswersOwnFromItsFirstByte) {
  AnswerMeter m(1000, 2s);  // 1000 bytes a second
  m.Sent(500);              // an earlier answer, still in the socket when it ended
  m.Reset();
  m.Sent(300);  // the head, taken before the server waits on the client
  m.Resume(10 * Second);
  EXPECT_FALSE(m.Sample(800, 10 * Second));  // the earlier answer's bytes are not this one's
  EXPECT_EQ(m.PaidUntil(10 * Second), 10 * Second);
  EXPECT_TRUE(m.Sample(0, 10 * Second));  // all taken: what came before the first look counts
  EXPECT_EQ(m.PaidUntil(10 * Second), 10 * Second + 300'000'000);
  m.Sent(1000);
  EXPECT_TRUE(m.Sample(300, 10 * Second));  // 700 more: a second's worth in all
  EXPECT_EQ(m.PaidUntil(10 * Second), 11 * Second);
  EXPECT_FALSE(m.Sample(300, 10 * Second));
  // At work for 5 s: the answer's clock stands still meanwhile.
  m.Pause(11 * Second);
  m.Resume(16 * Second);
  EXPECT_EQ(m.PaidUntil(16 * Second), 16 * Second);

  // The next answer earns nothing from this one.
  m.Reset();
  m.Resume(30 * Second);
  EXPECT_FALSE(m.Sample(0, 30 * Second));
  EXPECT_EQ(m.PaidUntil(30 * Second), 30 * Second);
  m.Sent(2000);
  EXPECT_TRUE(m.Sample(0, 30 * Second));
  EXPECT_EQ(m.PaidUntil(30 * Second), 32 * Second);
}

// Over TCP a client that reads steadily out of a full receive buffer is seen to take its answer
// in steps, each when its window opens again. A step carries the wait before it past the
// patience, a patience at least, as far as its bytes pay for that wait, so that such a client
// keeps its place however long its steps; a fast client that stops carries a patience only.
TEST(AnswerMeter, AStepTakenCarriesTheWaitBeforeItAsFarAsItsBytesPay) {
  AnswerMeter m(1000, 2s);
  m.Resume(10 * Second);
  m.Sent(1'000'000);
  EXPECT_TRUE(m.Sample(996'000, 10 * Second));  // a window's worth at once, then nothing visible
  EXPECT_EQ(m.PaidUntil(10 * Second), 14 * Second);
  // Read out at two bytes a second (twice the floor rate), 10 s later the window opens again.
  EXPECT_TRUE(m.Sample(976'000, 20 * Second));  // 20 s's worth of bytes after a wait of 10 s
  EXPECT_EQ(m.PaidUntil(20 * Second), 32 * Second);
  // A step that pays for less than its wait carries what it pays for.
  EXPECT_TRUE(m.Sample(975'000, 30 * Second));
  EXPECT_EQ(m.PaidUntil(30 * Second), 33 * Second);
  // A fast client, seen to take more at every look, carries a patience past the patience.
  EXPECT_TRUE(m.Sample(0, 30 * Second + Second / 3));
  EXPECT_EQ(m.PaidUntil(30 * Second + Second / 3), 34 * Second + Second / 3);
}

}  // namespace
}  // namespace orvo::listener
