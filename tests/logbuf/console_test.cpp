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
#include <string_view>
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
  // Appends what arrives within a moment to text; false when nothing came.
  bool read(std::string& text) {
    pollfd p{rd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(rd, buf, sizeof buf);
    if (n > 0) text.append(buf, std::size_t(n));
    return n > 0;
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

  // Read again: the lines that were kept arrive in order, each run of drops followed by its
  // count, until every line is accounted for.
  const std::string note = "level=WARN msg=\"Log lines dropped while the console did not keep up\" dropped=";
  const std::string kept = " msg=line n=";
  std::string text;
  int keptLines = 0, dropped = 0, notes = 0, last = -1;
  std::size_t parsed = 0;
  auto until = std::chrono::steady_clock::now() + Limit;
  while (keptLines + dropped < Lines && std::chrono::steady_clock::now() < until) {
    pipe.read(text);
    for (std::size_t eol; (eol = text.find('\n', parsed)) != std::string::npos; parsed = eol + 1) {
      std::string_view line(text.data() + parsed, eol - parsed);
      if (auto at = line.find(note); at != std::string_view::npos) {
        dropped += std::stoi(std::string(line.substr(at + note.size())));
        ++notes;
      } else if (auto at = line.find(kept); at != std::string_view::npos) {
        int n = std::stoi(std::string(line.substr(at + kept.size())));
        ASSERT_GT(n, last) << "out of order: " << line;
        last = n;
        ++keptLines;
      }
    }
  }
  EXPECT_GT(notes, 0);
  EXPECT_GT(keptLines, 0);
  EXPECT_EQ(keptLines + dropped, Lines) << keptLines << " kept, " << dropped << " dropped in " << notes << " runs";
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
