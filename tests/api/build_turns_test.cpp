// Turns to build large answers: a few build at once, a few wait while their clients stay, the
// rest are turned away at once, and a build whose client left while it waited gives up its wait.
#include "api/build_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "eventually.h"

namespace orvo::api {
namespace {

// A request whose client leaves when the test says.
class Leaving final : public listener::Request {
 public:
  base::Result<std::size_t> Read(char*, std::size_t) override { return 0; }
  bool ClientGone() const override { return gone; }
  std::atomic<bool> gone{false};
};

// Takes a turn for r on a thread of its own; once joined, what it got.
struct Waiter {
  Waiter(BuildTurns& turns, const Leaving& r) : thread([this, &turns, &r] { got.emplace(turns.Take(r)); }) {}
  std::optional<std::expected<BuildTurns::Turn, BuildTurns::NoTurn>> got;
  std::jthread thread;
};

TEST(BuildTurns, AFewBuildAtOnceAFewWaitWhileTheirClientsStayAndTheRestAreTurnedAway) {
  BuildTurns turns(2, 1);
  Leaving a, b, c, d, e;
  auto first = std::make_optional(turns.Take(a));
  auto second = turns.Take(b);
  ASSERT_TRUE(*first && second);

  // The next waits; one more is turned away at once.
  auto leaving = std::make_unique<Waiter>(turns, c);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return turns.Waiting() == 1; }));
  auto crowded = turns.Take(d);
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error(), BuildTurns::NoTurn::Crowded);

  // Its client leaves: it gives up, and makes room for another to wait.
  c.gone = true;
  leaving->thread.join();
  ASSERT_FALSE(*leaving->got);
  EXPECT_EQ(leaving->got->error(), BuildTurns::NoTurn::Gone);
  EXPECT_EQ(turns.Waiting(), 0u);
  Waiter staying(turns, e);
  ASSERT_TRUE(orvo::testing::Eventually([&] { return turns.Waiting() == 1; }));

  // A build that ends hands its turn to the one waiting.
  first.reset();
  staying.thread.join();
  EXPECT_TRUE(*staying.got);
}

}  // namespace
}  // namespace orvo::api
