// A log file that cannot be written, as on a frozen disk: the server still starts and answers,
// and once the file takes lines again every line reaches it, in order.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "run_program.h"

namespace orvo::cmd::testing {
namespace {

// The server log is a pipe whose reader stops reading: a write to it waits, as a write to a
// frozen disk does.
TEST_F(RunProgram, AnswersWhileTheLogFileStalls) {
  fs::create_directories(dir / "logs");
  fs::path logPath = dir / "logs" / "orvo-server.log";
  ASSERT_EQ(::mkfifo(logPath.c_str(), 0600), 0);
  int rd = ::open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  ::fcntl(rd, F_SETPIPE_SZ, 4096);  // full after a few lines
  start();

  // Every request logs two lines to the stalled file; each is still answered.
  for (int i = 0; i < 20; ++i) {
    int fd = dial(port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::string answer = readAll(fd, std::chrono::seconds(10));
    ::close(fd);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "probe " << i << " answered: " << answer;
  }

  // The file takes lines again: what waited meanwhile arrives whole and in order.
  EXPECT_TRUE(request(port, "/healthz").starts_with("HTTP/1.1 200"));
  std::string text;
  // Request ids are hexadecimal: the 21st is 15.
  auto completed = [](int i) { return fmt::format("200 GET /healthz #{:x} ", i); };
  const std::string last = completed(21);
  auto until = std::chrono::steady_clock::now() + StartLimit;
  while (text.find(last) == std::string::npos && std::chrono::steady_clock::now() < until) {
    char buf[65536];
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0) text.append(buf, std::size_t(n));
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(text.find(last), std::string::npos) << text;
  std::size_t at = 0;
  for (int i = 1; i <= 21; ++i) {
    at = text.find(completed(i), at);
    ASSERT_NE(at, std::string::npos) << "request " << i << " missing or out of order:\n" << text;
  }
  ::close(rd);
}

}  // namespace
}  // namespace orvo::cmd::testing
