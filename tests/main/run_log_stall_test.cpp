// A log file that cannot be written, as on a frozen disk: the server still starts and answers,
// and once the file takes lines again every line reaches it, in order. A standard error that
// nobody reads, as under a pager that waits: the server answers and stops when told.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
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

// Standard error as a FIFO of one page whose reader reads nothing while the test runs. At the end
// the FIFO gives way to a file of what had arrived, so that the fixture can look it over.
class UnreadStderr {
 public:
  explicit UnreadStderr(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    rd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(rd_, 0);
    ::fcntl(rd_, F_SETPIPE_SZ, 4096);
  }
  ~UnreadStderr() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(rd_, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(rd_);
    fs::remove(path_);
    (void)orvo::base::WriteFileAtomic(path_, text, 0600);
  }
  // Fills the pipe but for room bytes.
  void fill(std::size_t room) {
    int wr = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wr, 0);
    std::string filler(4096 - room, '.');
    filler.back() = '\n';
    ASSERT_EQ(::write(wr, filler.data(), filler.size()), ssize_t(filler.size()));
    ::close(wr);
  }

 private:
  fs::path path_;
  int rd_ = -1;
};

TEST_F(RunProgram, AnswersAndStopsWhileStandardErrorIsNotRead) {
  seedPrefs(dir, {{"localDiscoveryEnabled", "0"}});
  UnreadStderr unread(dir / "stderr.txt");
  // Room for the line the command writes before the log core starts; every line after it waits
  // for a reader that never comes.
  unread.fill(1024);
  launch();

  std::string answer;
  auto until = std::chrono::steady_clock::now() + StartLimit;
  while (!answer.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < until) {
    answer = request(port, "/healthz");
    if (!answer.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "no answer while standard error is not read: " << answer;
  ASSERT_TRUE(sendSignal(SIGTERM));
  EXPECT_EQ(waitExit(), 0) << "SIGTERM did not end the server while standard error is not read";
}

}  // namespace
}  // namespace orvo::cmd::testing
