// The console over a pipe that nobody reads, as standard error is under a pager that waits or a
// paused terminal: logging goes on at once, lines that do not fit are counted, and the count
// reaches the console once it is read again; closing does not wait on it for long.
#include "logbuf/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "logbuf/level.h"

namespace orvo::logbuf {
namespace {

using namespace std::chrono_literals;

constexpr auto Limit = 60s;  // generous: the machine may be loaded

// Runs fn on a thread of its own and waits at most limit for it to end; false when it did not
// (the thread is then left to itself, so fn must own everything it touches).
bool endsWithin(std::function<void()> fn, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// A pipe whose write end holds a single page, so that a few lines fill it.
struct SmallPipe {
  int rd = -1, wr = -1;
  SmallPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
    ::fcntl(wr, F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    ::close(rd);
    ::close(wr);
  }
  // Reads what arrives until text holds needle from position from on, or the limit passes.
  bool readUntil(std::string& text, const std::string& needle, std::size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + Limit;
    while (text.find(needle, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{rd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) text.append(buf, std::size_t(n));
    }
    return true;
  }
};

std::shared_ptr<Console> smallConsole(int fd) {
  return std::make_shared<Console>(fd, base::TextHandlerOptions{base::level::Info, ReplaceLevel}, 64 << 10);
}

TEST(Console, LoggingGoesOnWhileNobodyReadsAndTheLossIsCounted) {
  SmallPipe pipe;
  auto logger = std::make_shared<base::Logger>(NewConsoleHandler(smallConsole(pipe.wr)));
  constexpr int Lines = 5000;  // several times what the pipe and the buffer hold
  ASSERT_TRUE(endsWithin(
      [logger] {
        for (int i = 0; i < Lines; ++i) logger->Info("line", {{"n", i}});
      },
      Limit))
      << "a log call waited for the console";

  // Read again: the lines that were kept arrive in order, then the count of the others.
  std::string text;
  const std::string note = "level=WARN msg=\"Log lines dropped while the console did not keep up\" dropped=";
  ASSERT_TRUE(pipe.readUntil(text, note)) << text.size() << " bytes read";
  auto noteAt = text.find(note);
  ASSERT_TRUE(pipe.readUntil(text, "\n", noteAt));
  auto noteEnd = text.find('\n', noteAt);
  int dropped = std::stoi(text.substr(noteAt + note.size(), noteEnd - noteAt - note.size()));
  int kept = 0, last = -1;
  for (std::size_t at = 0; (at = text.find(" msg=line n=", at)) != std::string::npos && at < noteAt; ++at) {
    int n = std::stoi(text.substr(at + 12));
    ASSERT_GT(n, last) << "out of order";
    last = n;
    ++kept;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept + dropped, Lines) << kept << " kept, " << dropped << " dropped";
}

TEST(Console, ClosingDoesNotWaitForAConsoleNobodyReads) {
  SmallPipe pipe;
  auto console = smallConsole(pipe.wr);
  auto logger = std::make_shared<base::Logger>(NewConsoleHandler(console));
  for (int i = 0; i < 1000; ++i) logger->Info("line", {{"n", i}});
  // The console ends with its last owner; its thread must not stay stuck in a write.
  ASSERT_TRUE(endsWithin(
      [console = std::move(console), logger = std::move(logger)]() mutable {
        console->Close(100ms);
        logger.reset();
        console.reset();
      },
      Limit))
      << "closing waited for the console";
}

}  // namespace
}  // namespace orvo::logbuf
