// One client's storm of connections, each reset right after its request, through the real
// program with a low open-file limit: the server keeps its descriptors well below the limit,
// never runs out of them, and another client is still answered.
#include "conn_storm.h"
#include "run_program.h"

namespace orvo::cmd::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RunProgram, AConnectionStormKeepsTheServerWellBelowItsOpenFileLimit) {
  openFileLimit = 2048;
  start();
  // Four addresses of 50 sockets each; /healthz probed from a fifth.
  StormReport r = storm(port, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 50, 10s, "127.0.0.6",
                        [&] { return openDescriptors(pid); });
  ASSERT_GT(r.heads, 1000u) << "the storm did not get going";
  EXPECT_LT(r.mostDescriptors, openFileLimit / 4) << r.heads << " connections";
  EXPECT_GE(r.answered * 10, r.probes * 9) << r.answered << " of " << r.probes << " probes answered within 3 s";
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << stderrText();
  EXPECT_EQ(stderrText().find("Too many open files"), std::string::npos);
  EXPECT_EQ(serverLog().find("Too many open files"), std::string::npos);
}

}  // namespace
}  // namespace orvo::cmd::testing
