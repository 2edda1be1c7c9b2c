// How an answer reaches the client: the handler thread hands its bytes on, the socket takes what
// it can at once and the connection's strand writes the rest within the write deadline, so a
// client that does not read holds a place and a bounded buffer, not a thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "listener/connection.h"
#include "listener/server_state.h"

namespace orvo::listener {

namespace asio = boost::asio;
using ErrorCode = Connection::ErrorCode;

namespace {

// Unwritten answer bytes one connection may hold; a handler with more to send waits for room.
// It is also the most one write of the strand carries, so the write deadline is a floor rate
// for a long answer.
constexpr std::size_t OutboxBytes = 256 * 1024;
// The file bytes one sendfile slice carries under one write deadline.
constexpr int64_t FileSliceBytes = 256 * 1024;

// Keeps a SIGPIPE of this thread's writes to a closed socket from ending the process: blocked
// while in scope, and one raised meanwhile is taken off the pending set before it is unblocked.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipe() {
    if (sigismember(&old_, SIGPIPE)) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_, old_;
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ErrorCode SystemError(int err) { return ErrorCode(err, boost::system::system_category()); }

}  // namespace

void Connection::setDeadline(std::chrono::milliseconds timeout) {
  deadlineNs.store(SteadyNs() + std::chrono::nanoseconds(timeout).count(), std::memory_order_relaxed);
}

std::size_t Connection::sendNow(const std::vector<asio::const_buffer>& bufs, ErrorCode& ec) {
  std::vector<iovec> iov;
  for (const auto& b : bufs)
    if (b.size() > 0) iov.push_back({const_cast<void*>(b.data()), b.size()});
  std::size_t sent = 0, first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = SystemError(errno);
      return sent;
    }
    sent += std::size_t(n);
    for (auto k = std::size_t(n); k > 0;) {
      std::size_t take = std::min(k, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      k -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return sent;
}

ErrorCode Connection::WriteAll(const std::vector<asio::const_buffer>& bufs) {
  if (broken) return asio::error::broken_pipe;
  std::unique_lock lock(outMu);
  std::size_t skip = 0;  // bytes the socket took at once
  if (!outBusy && !outError && std::holds_alternative<PlainStream>(stream)) skip = sendNow(bufs, outError);
  for (const auto& b : bufs) {
    if (outError) break;
    auto data = static_cast<const char*>(b.data());
    std::size_t n = b.size();
    if (skip >= n) {
      skip -= n;
      continue;
    }
    data += skip;
    n -= skip;
    skip = 0;
    while (n > 0) {
      // The strand cannot write while its own step waits: an answer made there goes on whole
      // (the server answers there only what is short).
      if (!handlerOnStrand)
        outCv.wait(lock, [&] { return outError || outQueued.size() + outWriting.size() < OutboxBytes; });
      if (outError) break;
      std::size_t room = OutboxBytes - std::min(OutboxBytes, outQueued.size() + outWriting.size());
      std::size_t take = handlerOnStrand ? n : std::min(n, room);
      outQueued.append(data, take);
      data += take;
      n -= take;
      if (!outBusy) {
        outBusy = true;
        Post([self = shared_from_this()] { self->writeOut(); });
      }
    }
  }
  if (!outError) return {};
  broken = true;
  return outError;
}

void Connection::writeOut() {
  std::optional<bool> keep;
  bool done;
  {
    std::lock_guard lock(outMu);
    done = outError || outQueued.empty();
    if (done) {
      outQueued.clear();
      outBusy = false;
      keep = std::exchange(keepAfterWrite, std::nullopt);
    } else {
      outWriting.swap(outQueued);
    }
  }
  if (done) {
    outCv.notify_all();
    if (keep) endExchange(*keep);
    return;
  }
  // The watchdog ends a write past its deadline: the stream's own timer would close the socket
  // under a handler thread that may still use it.
  setDeadline(srv.opts.writeTimeout);
  std::visit(
      [&](auto& s) {
        asio::async_write(s, asio::buffer(outWriting), [self = shared_from_this()](ErrorCode ec, std::size_t) {
          self->guard([&] { self->onWritten(ec); });
        });
      },
      stream);
}

void Connection::onWritten(ErrorCode ec) {
  clearDeadline();
  {
    std::lock_guard lock(outMu);
    outWriting.clear();
    if (ec) outError = ec;
  }
  writeOut();
}

void Connection::EndExchange(bool keep) {
  {
    std::lock_guard lock(outMu);
    if (outBusy) {
      keepAfterWrite = keep;  // the strand hands the connection back once the answer is out
      return;
    }
  }
  endExchange(keep);
}

void Connection::endExchange(bool keep) {
  bool failed;
  {
    std::lock_guard lock(outMu);
    failed = bool(outError);
    outError = {};
    // A long answer's buffers go back rather than staying with an idle connection.
    outQueued = std::string();
    outWriting = std::string();
  }
  handBack(keep && !failed);
  srv.EndActive();
}

ErrorCode Connection::waitWritten() {
  std::unique_lock lock(outMu);
  outCv.wait(lock, [&] { return !outBusy; });
  if (!outError) return {};
  broken = true;
  return outError;
}

ErrorCode Connection::SendFile(int in, int64_t offset, int64_t length, int64_t& sent) {
  if (broken) return asio::error::broken_pipe;
  if (auto ec = waitWritten()) return ec;  // the head and what came before go first
  auto fail = [&](ErrorCode ec) {
    clearDeadline();
    broken = true;
    return ec;
  };
  QuietPipe quiet;
  off_t at = offset;
  int64_t sliceLeft = 0;
  while (length > 0) {
    if (sliceLeft == 0) {
      sliceLeft = FileSliceBytes;
      setDeadline(srv.opts.writeTimeout);
    }
    ssize_t n = ::sendfile(fd, in, &at, std::size_t(std::min(length, sliceLeft)));
    int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // Asio keeps the socket non-blocking: wait until the client takes more, within what is
      // left of the slice's deadline.
      int64_t leftMs = (deadlineNs.load(std::memory_order_relaxed) - SteadyNs()) / 1'000'000;
      pollfd pfd{fd, POLLOUT, 0};
      int ready = leftMs > 0 ? ::poll(&pfd, 1, int(leftMs)) : 0;
      if (ready == 0) return fail(asio::error::timed_out);
      if (ready < 0 && errno != EINTR) return fail(SystemError(errno));
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return fail(SystemError(err));
    if (n == 0) return fail(asio::error::eof);  // the file is shorter than its stated size
    sent += n;
    length -= n;
    sliceLeft -= n;
  }
  clearDeadline();
  return {};
}

}  // namespace orvo::listener
