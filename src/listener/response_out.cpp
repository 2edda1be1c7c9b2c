// How an answer reaches the client: the handler thread hands its bytes on, the socket takes what
// it can at once and the connection's strand writes the rest within the write deadline, so a
// client that does not read holds a place and a bounded buffer, not a thread. A long body goes
// on after the handler returned, a piece at a time on handler threads, each time the socket or
// the outbox can take more.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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
// The file bytes one sendfile slice carries under one write deadline: a call moves what the
// socket takes, up to a slice, so small slices only multiply the calls on a fast reader.
constexpr int64_t FileSliceBytes = 1024 * 1024;
// How long a handler thread waits for a socket that took all it could of a file before it
// parks the answer: far longer than a reader that keeps up needs, far shorter than one that
// stalls holds the thread.
constexpr int BriefWaitMs = 2;
// On TLS and relayed connections every byte of a long answer's rest is copied through the
// outbox, so the rest may hand on one slice of this size at a time: a reader that stalls holds
// that and its stream's own buffers, not several slices. One TLS record: a reader that keeps up fetches about as fast
// as with 64 KiB slices, and a stalled one holds half as much.
constexpr std::size_t CopySliceBytes = 16 * 1024;
// The most one step of the strand's write gives the socket before what went is told.
constexpr std::size_t WriteStepBytes = 64 * 1024;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ErrorCode SystemError(int err) { return ErrorCode(err, boost::system::system_category()); }

}  // namespace

void Connection::setDeadline(std::chrono::milliseconds timeout) {
  int64_t now = SteadyNs();
  // The answer's clock runs while the server waits on the client, not while it is at work itself.
  meter.Resume(now);
  wait->AwaitAnswer(now, meter.PaidUntil(now));
  deadlineNs.store(now + std::chrono::nanoseconds(timeout).count(), std::memory_order_relaxed);
}

void Connection::clearDeadline() {
  if (deadlineNs.exchange(0, std::memory_order_relaxed) == 0) return;  // no write waited
  wait->AtWork();
  meter.Pause(SteadyNs());
}

void Connection::meterAnswer(int64_t nowNs) {
  if (deadlineNs.load(std::memory_order_relaxed) == 0) return;  // no answer waits on its client
  // Over TCP the unsent bytes are those the peer has not acknowledged, and its kernel acknowledges
  // what lands in its receive buffer: a client that reads nothing still seems to take that much,
  // which the credit's cap brings down. Over a socket pair (relayed) they are those its other end
  // has not read.
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) unsent = 0;
  if (meter.Sample(unsent, nowNs)) wait->AnswerTaken(nowNs, meter.PaidUntil(nowNs));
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
    meter.Sent(n);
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

bool Connection::copies() const { return sslCtx || tunnel; }

bool Connection::outboxFull() const { return outQueued.size() + outWriting.size() >= OutboxBytes; }

std::size_t Connection::restRoomLocked() const {
  std::size_t bound = copies() ? CopySliceBytes : OutboxBytes;
  return bound - std::min(bound, outQueued.size() + outWriting.size());
}

std::size_t Connection::sendAtOnceLocked(const std::vector<asio::const_buffer>& bufs) {
  if (outBusy || outError || !std::holds_alternative<PlainStream>(stream)) return 0;
  return sendNow(bufs, outError);
}

void Connection::queueLocked(const char* data, std::size_t n) {
  outQueued.append(data, n);
  writeQueuedLocked();
}

void Connection::queueLocked(std::string&& bytes) {
  if (outQueued.empty()) {
    outQueued = std::move(bytes);  // the common case of a long answer: a slice moves, not copied
  } else {
    outQueued.append(bytes);
  }
  bytes = std::string();
  writeQueuedLocked();
}

void Connection::writeQueuedLocked() {
  if (!outBusy && !outQueued.empty()) {
    outBusy = true;
    Post([this] { writeOut(); });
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
      outQueued = std::string();  // nothing waits: the memory goes back rather than staying parked
      outBusy = false;
      keep = std::exchange(keepAfterWrite, std::nullopt);
    } else {
      outWriting.swap(outQueued);
    }
    resume = restParked && (done || restRoomLocked() > 0);
    if (resume) restParked = false;
  }
  if (resume) resumeRest();
  if (done) {
    outCv.notify_all();
    if (keep) endExchange(*keep);
    return;
  }
  // The watchdog ends a write past its deadline: the stream's own timer would close the socket
  // under a handler thread that may still use it.
  setDeadline(srv.opts.writeTimeout);
  writtenSoFar = 0;
  writeInFlight = false;  // set once the write is started: a fault before leaves none under way
  std::visit(
      [&](auto& s) {
        // In steps, each told as it goes, so that the client is seen to take a long batch as it
        // does, not only once all of it has gone.
        asio::async_write(
            s, asio::buffer(outWriting),
            [self = shared_from_this()](ErrorCode ec, std::size_t n) -> std::size_t {
              self->wroteSoFar(n);
              return ec ? 0 : WriteStepBytes;
            },
            [self = shared_from_this()](ErrorCode ec, std::size_t n) { self->guard([&] { self->onWritten(ec, n); }); });
      },
      stream);
  writeInFlight = true;
}

void Connection::wroteSoFar(std::size_t n) {
  meter.Sent(int64_t(n - writtenSoFar));
  writtenSoFar = n;
}

void Connection::onWritten(ErrorCode ec, std::size_t n) {
  writeInFlight = false;
  wroteSoFar(n);
  clearDeadline();
  {
    std::lock_guard lock(outMu);
    outWriting = std::string();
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
  if (!exchangeOpen.exchange(false)) return;  // a fault ended it already
  bool failed;
  {
    std::lock_guard lock(outMu);
    failed = bool(outError);
    outError = {};
    // A long answer's buffers go back rather than staying with an idle connection.
    outQueued = std::string();
    outWriting = std::string();
  }
  meter.Reset();
  handBack(keep && !failed);
  srv.EndActive();
}

void Connection::SendRest(std::unique_ptr<BodySource> wire, std::function<void(bool)> done) {
  rest = std::move(wire);
  restDone = std::move(done);
  // The rest may wait long on its reader: the request's read buffer goes back meanwhile, unless
  // it holds what the client sent after the request (the next head reads into a fresh one).
  if (buffer.size() == 0) buffer.shrink_to_fit();
  // File reads stay off the I/O threads.
  if (handlerOnStrand) return resumeRest();
  pumpRest();
}

void Connection::resumeRest() {
  onHandlerSide([this] { pumpRest(); });
}

void Connection::pumpRest() {
  for (;;) {
    if (piece.Last()) {
      auto next = rest->Next(copies() ? CopySliceBytes : std::size_t(FileSliceBytes));
      if (!next) return endRest(false);
      if (next->Last()) return endRest(true);
      piece = std::move(*next);
    }
    Step step = !piece.bytes.empty() ? queuePiece() : copies() ? copyFilePiece() : sendFilePiece();
    if (step == Step::Failed) return endRest(false);
    if (step == Step::Parked) return;
  }
}

Connection::Step Connection::queuePiece() {
  std::lock_guard lock(outMu);
  if (outError) return Step::Failed;
  if (restRoomLocked() == 0) {
    restParked = true;  // the strand resumes the rest once a write made room
    return Step::Parked;
  }
  std::size_t skip = sendAtOnceLocked({asio::buffer(piece.bytes)});
  if (outError) return Step::Failed;
  if (skip == 0) {
    queueLocked(std::move(piece.bytes));
  } else {
    queueLocked(piece.bytes.data() + skip, piece.bytes.size() - skip);
    piece.bytes = std::string();
  }
  return Step::Progress;
}

Connection::Step Connection::copyFilePiece() {
  FileRange& file = piece.file;
  std::size_t room;
  {
    // Read no more than the outbox takes, so that a stalled reader holds one slice only.
    std::lock_guard lock(outMu);
    if (outError) return Step::Failed;
    room = restRoomLocked();
    if (room == 0) {
      restParked = true;
      return Step::Parked;
    }
  }
  std::string bytes;
  ssize_t n = 0;
  const auto want = std::size_t(std::min<int64_t>(file.length, int64_t(room)));
  // Read want bytes, not the count handed to the operation: this library hands it the grown
  // capacity (30 for 16 to 29 bytes), which would send bytes past the piece.
  bytes.resize_and_overwrite(want, [&](char* at, std::size_t) {
    do n = ::pread(file.fd, at, want, file.offset);
    while (n < 0 && errno == EINTR);
    return std::size_t(std::max<ssize_t>(n, 0));
  });
  if (n <= 0) return Step::Failed;  // a read error, or the file is shorter than its stated size
  file.offset += n;
  file.length -= n;
  piece.bytes = std::move(bytes);  // queued next, as the source's own bytes are
  return Step::Progress;
}

Connection::Step Connection::sendFilePiece() {
  FileRange& file = piece.file;
  {
    std::lock_guard lock(outMu);
    if (outError) return Step::Failed;
    if (outBusy) {
      restParked = true;  // what was handed on before goes first
      return Step::Parked;
    }
  }
  // Handler threads keep SIGPIPE blocked (see HandlerPool), so a client that went away makes
  // sendfile fail rather than end the process.
  while (file.length > 0) {
    if (sliceLeft == 0) {
      sliceLeft = FileSliceBytes;
      setDeadline(srv.opts.writeTimeout);
    }
    off_t at = file.offset;
    ssize_t n = ::sendfile(fd, file.fd, &at, std::size_t(std::min(file.length, sliceLeft)));
    int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // A reader that keeps up makes room within moments: waiting for it here costs one
      // wake-up, parking costs two (the connection's loop, then a handler thread).
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, BriefWaitMs) > 0) continue;
      awaitWritable();
      return Step::Parked;
    }
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) return Step::Failed;  // n == 0: the file is shorter than its stated size
    file.offset += n;
    file.length -= n;
    sliceLeft -= n;
    meter.Sent(n);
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
  Post([this] {
    auto resume = [self = shared_from_this()](ErrorCode) { self->resumeRest(); };
    try {
      std::visit([&](auto& s) { beast::get_lowest_layer(s).socket().async_wait(Proto::socket::wait_write, resume); },
                 stream);
    } catch (const std::exception&) {
      ::shutdown(fd, SHUT_RDWR);  // the send that follows fails and ends the answer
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
