// How an answer reaches the client: the handler thread hands its bytes on, the socket takes what
// it can at once and the connection's strand writes the rest within the write deadline, so a
// client that does not read holds a place and a bounded buffer, not a thread. A long body goes
// on after the handler returned, a piece at a time on handler threads, each time the socket or
// the outbox can take more.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "listener/connection.h"
#include "listener/server_state.h"

namespace orvo::listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Proto = asio::generic::stream_protocol;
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
  int64_t now = SteadyNs();
  wait->answer.store(now, std::memory_order_relaxed);
  deadlineNs.store(now + std::chrono::nanoseconds(timeout).count(), std::memory_order_relaxed);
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

bool Connection::outboxFull() const { return outQueued.size() + outWriting.size() >= OutboxBytes; }

std::size_t Connection::sendAtOnceLocked(const std::vector<asio::const_buffer>& bufs) {
  if (outBusy || outError || !std::holds_alternative<PlainStream>(stream)) return 0;
  return sendNow(bufs, outError);
}

void Connection::queueLocked(const char* data, std::size_t n) {
  outQueued.append(data, n);
  if (!outBusy && !outQueued.empty()) {
    outBusy = true;
    Post([self = shared_from_this()] { self->writeOut(); });
  }
}

ErrorCode Connection::WriteAll(const std::vector<asio::const_buffer>& bufs) {
  if (broken) return asio::error::broken_pipe;
  std::unique_lock lock(outMu);
  std::size_t skip = sendAtOnceLocked(bufs);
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
      if (!handlerOnStrand) outCv.wait(lock, [&] { return outError || !outboxFull(); });
      if (outError) break;
      std::size_t room = OutboxBytes - std::min(OutboxBytes, outQueued.size() + outWriting.size());
      std::size_t take = handlerOnStrand ? n : std::min(n, room);
      queueLocked(data, take);
      data += take;
      n -= take;
    }
  }
  if (!outError) return {};
  broken = true;
  return outError;
}

void Connection::writeOut() {
  std::optional<bool> keep;
  bool done, resume;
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
    resume = restParked && (done || !outboxFull());
    if (resume) restParked = false;
  }
  if (resume) srv.pool->Submit([self = shared_from_this()] { self->pumpRest(); });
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

void Connection::SendRest(std::unique_ptr<BodySource> wire, std::function<void(bool)> done) {
  rest = std::move(wire);
  restDone = std::move(done);
  // File reads stay off the I/O threads.
  if (handlerOnStrand) return srv.pool->Submit([self = shared_from_this()] { self->pumpRest(); });
  pumpRest();
}

void Connection::pumpRest() {
  for (;;) {
    if (piece.Last()) {
      auto next = rest->Next(FileSliceBytes);
      if (!next) return endRest(false);
      if (next->Last()) return endRest(true);
      piece = std::move(*next);
    }
    Step step = piece.bytes.empty() ? sendFilePiece() : queuePiece();
    if (step == Step::Failed) return endRest(false);
    if (step == Step::Parked) return;
  }
}

Connection::Step Connection::queuePiece() {
  std::lock_guard lock(outMu);
  if (outError) return Step::Failed;
  if (outboxFull()) {
    restParked = true;  // the strand resumes the rest once a write made room
    return Step::Parked;
  }
  std::size_t skip = sendAtOnceLocked({asio::buffer(piece.bytes)});
  if (outError) return Step::Failed;
  queueLocked(piece.bytes.data() + skip, piece.bytes.size() - skip);
  piece.bytes.clear();
  return Step::Progress;
}

Connection::Step Connection::sendFilePiece() {
  FileRange& file = piece.file;
  // TLS and relayed streams are not the socket itself: the file's bytes go through the outbox.
  if (sslCtx || tunnel) {
    piece.bytes.resize(std::size_t(std::min(file.length, FileSliceBytes)));
    ssize_t n;
    do n = ::pread(file.fd, piece.bytes.data(), piece.bytes.size(), file.offset);
    while (n < 0 && errno == EINTR);
    piece.bytes.resize(std::size_t(std::max<ssize_t>(n, 0)));
    if (n <= 0) return Step::Failed;  // a read error, or the file is shorter than its stated size
    file.offset += n;
    file.length -= n;
    return Step::Progress;
  }
  {
    std::lock_guard lock(outMu);
    if (outError) return Step::Failed;
    if (outBusy) {
      restParked = true;  // what was handed on before goes first
      return Step::Parked;
    }
  }
  QuietPipe quiet;
  while (file.length > 0) {
    if (sliceLeft == 0) {
      sliceLeft = FileSliceBytes;
      setDeadline(srv.opts.writeTimeout);
    }
    off_t at = file.offset;
    ssize_t n = ::sendfile(fd, file.fd, &at, std::size_t(std::min(file.length, sliceLeft)));
    int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      awaitWritable();
      return Step::Parked;
    }
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) return Step::Failed;  // n == 0: the file is shorter than its stated size
    file.offset += n;
    file.length -= n;
    sliceLeft -= n;
  }
  // The next piece starts a slice of its own: bytes between two file ranges go out under the
  // outbox's deadlines, which would leave the rest of this slice without one.
  clearDeadline();
  sliceLeft = 0;
  return Step::Progress;
}

void Connection::awaitWritable() {
  // The wait runs on the strand; the watchdog ends it at the slice's deadline by shutting the
  // socket down, which makes it complete, and the next send then fails.
  Post([self = shared_from_this()] {
    auto resume = [self](ErrorCode) { self->srv.pool->Submit([self] { self->pumpRest(); }); };
    try {
      std::visit([&](auto& s) { beast::get_lowest_layer(s).socket().async_wait(Proto::socket::wait_write, resume); },
                 self->stream);
    } catch (const std::exception&) {
      ::shutdown(self->fd, SHUT_RDWR);  // the send that follows fails and ends the answer
      resume({});
    }
  });
}

void Connection::endRest(bool whole) {
  clearDeadline();
  sliceLeft = 0;
  piece = {};
  if (!whole) broken = true;
  // The source and its file go before the answer counts as over.
  auto wire = std::move(rest);
  wire->Ended(whole);
  wire.reset();
  std::exchange(restDone, nullptr)(whole);
}

}  // namespace orvo::listener
