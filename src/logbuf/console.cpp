/*
 * Formats and writes the console's log output, waiting in poll rather than in write. Each piece
 * goes out after a poll on both the console and an eventfd. Close makes the eventfd readable and
 * nothing here reads it back, so later polls return at once and writing continues only while the
 * console has room.
 */
#include "logbuf/console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace orvo::logbuf {

Console::Console(int fd, base::TextHandlerOptions opts, std::size_t bufferBytes)
    : fd_(fd),
      opts_(std::move(opts)),
      closedFd_(::eventfd(0, EFD_CLOEXEC)),
      writer_(std::make_unique<LineWriter>(bufferBytes)) {}

Console::~Console() {
  Close(std::chrono::milliseconds(0));
  // Destroyed before the eventfd is closed, because its writing still polls that descriptor; the
  // Close above keeps those polls from blocking.
  writer_.reset();  // writes what is queued as far as the console takes it at once
  if (closedFd_ >= 0) ::close(closedFd_);
}

void Console::Close(std::chrono::milliseconds limit) {
  if (limit.count() > 0) (void)writer_->Flush(limit);
  uint64_t one = 1;
  if (closedFd_ >= 0) (void)!::write(closedFd_, &one, sizeof one);
}

void Console::WriteLines(std::span<const std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) out += line;
  (void)writeAll(out);
}

void Console::WriteDropped(uint64_t count) {
  std::string note;
  // Formats the note into a string and writes it directly, so it does not need room in the queue.
  base::NewTextHandler([&note](std::string_view line) { note += line; }, opts_)
      ->Handle({std::chrono::system_clock::now(),
                base::level::Warn,
                "Log lines dropped while the console did not keep up",
                {base::Attr("dropped", int64_t(count))}});
  (void)writeAll(note);
}

bool Console::writable() {
  // poll skips a negative descriptor, so without an eventfd only the console is waited for.
  pollfd fds[2] = {{fd_, POLLOUT, 0}, {closedFd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Not writable: closed meanwhile, or the console failed (its reader gone, the descriptor shut).
  return (fds[0].revents & POLLOUT) != 0;
}

bool Console::writeAll(std::string_view data) {
  while (!data.empty()) {
    if (!writable()) return false;
    // A writable pipe takes this much without blocking.
    ssize_t n = ::write(fd_, data.data(), std::min(data.size(), std::size_t(PIPE_BUF)));
    // Back to poll with the same bytes; a partial write below drops only what was taken.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::shared_ptr<base::LogHandler> NewConsoleHandler(std::shared_ptr<Console> console) {
  // Copied first, since the call below moves console into the lambda, which then keeps it alive.
  base::TextHandlerOptions opts = console->Options();
  return base::NewTextHandler([console = std::move(console)](std::string_view line) { console->Put(line); },
                              std::move(opts));
}

}  // namespace orvo::logbuf
