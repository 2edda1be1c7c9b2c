/*
 * Moves a session's bytes over a connected socket, raw or through OpenSSL. The raw path makes
 * blocking calls whose time limits the kernel keeps; the TLS path tries a call on a non-blocking
 * socket and, when OpenSSL needs the socket to be ready first, polls for that and tries again.
 * Both share one shutdown flag, set before the socket is shut down and looked at ahead of each
 * attempt, so that a read woken by the shutdown can tell it from the peer's own close. Reads
 * answer 0 at the end of the stream.
 */
#include "tunnel/transport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "listener/conn.h"

namespace orvo::tunnel {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

inline constexpr base::Sentinel ErrTimeout{"i/o timeout"};
inline constexpr base::Sentinel ErrShutdown{"use of closed network connection"};

base::Error ErrnoError(std::string_view op, int err) {
  return base::Error(std::string(op) + ": " + std::strerror(err), nullptr, err);
}

// Turns a limit into a fixed point in time once, so that all retries of one call share a single
// allowance instead of starting afresh each round.
Deadline deadlineAfter(std::optional<Duration> limit) {
  if (!limit) return std::nullopt;
  return SteadyClock::now() + *limit;
}

// What the plain and TLS transports share: the socket, the shutdown flag, the read limit.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, Duration writeLimit) : fd_(fd), writeLimit_(writeLimit) {}

  // ReadSome works out its deadline when it starts, so a read already waiting keeps the limit it
  // began with. The lock is needed because the optional cannot be replaced atomically.
  void SetReadTimeout(std::optional<Duration> limit) override {
    std::lock_guard lock(limitMu_);
    readLimit_ = limit;
  }
  void Shutdown() override {
    // The flag goes up before the socket goes down: a thread woken by the shutdown must find it
    // set. The exchange makes repeated calls harmless, as the first alone reaches the socket.
    if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  std::string PeerAddr() const override { return listener::PeerAddr(fd_); }

 protected:
  Deadline readDeadline() {
    std::lock_guard lock(limitMu_);
    return deadlineAfter(readLimit_);
  }
  // Waits for events; the error to return when the wait ends without them.
  base::Result<void> wait(short events, Deadline deadline) {
    if (down_) return base::Fail(ErrShutdown);
    if (!WaitReady(fd_, events, deadline)) return base::Fail(ErrTimeout);
    // A shutdown makes the socket ready too, so a wait that succeeded has to look at the flag
    // again.
    if (down_) return base::Fail(ErrShutdown);
    return {};
  }

  // Waits for input up to limit, to the nanosecond (a wait of a millisecond or less is common).
  base::Result<bool> waitReadable(Duration limit) {
    if (down_) return base::Fail(ErrShutdown);
    // Split into whole seconds and the rest: 1.5 ms is 1,500,000 ns, giving 0 s and 1,500,000 ns.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    pollfd p{fd_, POLLIN, 0};
    int n = ::ppoll(&p, 1, &ts, nullptr);
    if (down_) return base::Fail(ErrShutdown);
    // An interrupted wait gives -1 and so answers true as well, possibly before the limit: true is
    // a hint to try a read, not a promise of bytes.
    return n != 0;  // errors and hang-ups count as input: the read reports them
  }

  const base::Fd fd_;
  // Used by the TLS writes; the plain socket hands its limit to the kernel when constructed.
  const Duration writeLimit_;
  // Goes from false to true once and never back.
  std::atomic<bool> down_{false};

 private:
  std::mutex limitMu_;
  // Empty means no limit. The plain transport overrides the setter and leaves this one unset.
  std::optional<Duration> readLimit_;
};

// 2.5 s becomes 2 s and 500,000 µs. The socket options this feeds take zero as no limit.
timeval TimevalOf(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
}

// Blocking calls with the socket's own time limits: the fewest system calls per byte. Shutdown
// wakes a call blocked in the kernel.
class PlainTransport final : public SocketTransport {
 public:
  // The socket must be blocking for the kernel's limits to count: on a non-blocking one a call
  // with nothing to do fails with EAGAIN at once, which would be reported here as a timeout.
  PlainTransport(int fd, Duration writeLimit) : SocketTransport(fd, writeLimit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv = TimevalOf(writeLimit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void SetReadTimeout(std::optional<Duration> limit) override {
    timeval tv = TimevalOf(limit.value_or(Duration::zero()));  // zero: no limit
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  base::Result<std::size_t> ReadSome(std::span<char> into) override { return ReadParts(into, {}); }

  base::Result<std::size_t> ReadParts(std::span<char> into, std::span<char> ahead) override {
    // The kernel fills `into` before it touches `ahead`. With 12 bytes of `into`, a result of 100
    // means 12 there and 88 at the start of `ahead`.
    iovec iov[2] = {{into.data(), into.size()}, {ahead.data(), ahead.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = ahead.empty() ? 1 : 2;
    for (;;) {
      if (down_) return base::Fail(ErrShutdown);
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      // After a shutdown recvmsg gives 0, just as when the peer closes; the flag tells the two
      // apart. Bytes that had already arrived are still handed over.
      if (n >= 0) return down_ && n == 0 ? base::Result<std::size_t>(base::Fail(ErrShutdown)) : std::size_t(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrTimeout);
      return base::Fail(ErrnoError("read", errno));
    }
  }

  base::Result<bool> WaitReadable(Duration limit) override { return waitReadable(limit); }

  base::Result<std::optional<std::size_t>> ReadAvailable(std::span<char> into, std::span<char> ahead) override {
    iovec iov[2] = {{into.data(), into.size()}, {ahead.data(), ahead.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = ahead.empty() ? 1 : 2;
    for (;;) {
      if (down_) return base::Fail(ErrShutdown);
      // MSG_DONTWAIT makes this one call non-blocking on a blocking socket, so EAGAIN below means
      // that nothing has arrived, not that time ran out.
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n > 0) return std::size_t(n);
      if (n == 0) return down_ ? base::Result<std::optional<std::size_t>>(base::Fail(ErrShutdown)) : std::size_t(0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return base::Fail(ErrnoError("read", errno));
    }
  }

  base::Result<void> WriteAll(std::string_view bytes) override { return WriteParts(bytes, {}); }

  base::Result<void> WriteParts(std::string_view head, std::string_view body) override {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
      if (iov[first].iov_len == 0) {
        ++first;
        continue;
      }
      if (down_) return base::Fail(ErrShutdown);
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = 2 - first;
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrTimeout);
        return base::Fail(ErrnoError("write", errno));
      }
      // A send may stop anywhere in the two parts. With a head of 8 and a body of 100, sending 50
      // uses up the head and leaves done at 42, so the next round starts 42 bytes into the body
      // with 58 to go.
      std::size_t done = std::size_t(n);
      while (first < 2 && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    return {};
  }
};

// OpenSSL allows one call on a connection at a time, so reads and writes take turns under a
// lock on a non-blocking socket and wait for readiness outside it.
class SecureTransport final : public SocketTransport {
 public:
  SecureTransport(int fd, SSL* ssl, Duration writeLimit) : SocketTransport(fd, writeLimit), ssl_(ssl) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // With partial writes SSL_write_ex can return after one record, so WriteAll drops the lock
    // between records and a read gets its turn during a long write. Accepting a moving buffer
    // means a retry need not come from the same address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // Runs before the base class's members are destroyed, so the descriptor outlives the SSL object
  // that uses it.
  ~SecureTransport() override { SSL_free(ssl_); }

  base::Result<std::size_t> ReadSome(std::span<char> into) override {
    Deadline deadline = readDeadline();
    for (;;) {
      if (down_) return base::Fail(ErrShutdown);
      std::size_t n = 0;
      int want = attemptRead(into, n);
      if (want == SSL_ERROR_NONE) return n;
      if (want == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
      // Success here means only that the socket became ready, hence another attempt. The wait
      // holds no lock, which lets the other direction go on meanwhile.
      if (auto r = retry(want, deadline, "read"); !r) return base::Fail(r.error());
    }
  }

  // A record is read at a time: what lies beyond `into` stays in the connection's own buffer.
  base::Result<std::size_t> ReadParts(std::span<char> into, std::span<char>) override { return ReadSome(into); }

  // A record is read at a time, into `into` alone.
  base::Result<std::optional<std::size_t>> ReadAvailable(std::span<char> into, std::span<char>) override {
    if (down_) return base::Fail(ErrShutdown);
    std::size_t n = 0;
    int want = attemptRead(into, n);
    if (want == SSL_ERROR_NONE) return n;
    if (want == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
    if (want == SSL_ERROR_WANT_READ || want == SSL_ERROR_WANT_WRITE) return std::nullopt;
    return base::Fail(retry(want, std::nullopt, "read").error());  // fails for every other state
  }

  base::Result<bool> WaitReadable(Duration limit) override {
    {
      // Bytes OpenSSL has already decrypted are no longer in the socket, so a poll would not see
      // them and could wait out the whole limit with data at hand.
      std::lock_guard lock(sslMu_);
      if (SSL_pending(ssl_) > 0) return true;
    }
    return waitReadable(limit);
  }

  base::Result<void> WriteAll(std::string_view bytes) override {
    Deadline deadline = SteadyClock::now() + writeLimit_;
    while (!bytes.empty()) {
      if (down_) return base::Fail(ErrShutdown);
      std::size_t n = 0;
      int want = 0;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
          bytes.remove_prefix(n);
          continue;
        }
        // Asked under the same lock as the write: a read by another thread in between would change
        // the state this looks at.
        want = SSL_get_error(ssl_, 0);
      }
      if (auto r = retry(want, deadline, "write"); !r) return r;
    }
    return {};
  }

  base::Result<void> WriteParts(std::string_view head, std::string_view body) override {
    // Small frames go out as one record; large bodies are worth the second record.
    if (body.size() <= 16 * 1024) {
      // A head of 8 and a body of 100 are passed to OpenSSL as one run of 108 bytes; the copy
      // costs less than a record of its own for the head.
      std::string joined;
      joined.reserve(head.size() + body.size());
      joined.append(head).append(body);
      return WriteAll(joined);
    }
    if (auto r = WriteAll(head); !r) return r;
    return WriteAll(body);
  }

 private:
  // One read of the connection; SSL_ERROR_NONE with n set, else what stopped it.
  int attemptRead(std::span<char> into, std::size_t& n) {
    std::lock_guard lock(sslMu_);
    // SSL_get_error also looks at this thread's error queue, where a leftover from an earlier
    // failure would make a mere need to wait look fatal.
    ERR_clear_error();
    if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return SSL_ERROR_NONE;
    return SSL_get_error(ssl_, 0);
  }

  // Waits for the readiness OpenSSL asked for; any other state always ends in an error, which
  // ReadAvailable relies on. The flag is tested first because a shutdown can surface as a socket
  // or protocol error.
  base::Result<void> retry(int want, Deadline deadline, std::string_view op) {
    if (want == SSL_ERROR_WANT_READ) return wait(POLLIN, deadline);
    if (want == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, deadline);
    if (down_) return base::Fail(ErrShutdown);
    if (want == SSL_ERROR_SYSCALL && errno != 0) return base::Fail(ErrnoError(op, errno));
    // This text stands when OpenSSL's queue holds no error to describe.
    char text[256] = "connection closed";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
    return base::Fail(std::string("tls ") + std::string(op) + ": " + text);
  }

  SSL* ssl_;
  // Held around each read, write, pending check and error query on ssl_, but never during a poll.
  std::mutex sslMu_;
};

}  // namespace

bool WaitReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Whole milliseconds, rounded down: 2.7 ms left gives 2 and polls for 3, so the poll does
      // not end just short of the deadline, while less than 1 ms left counts as expired. Longer
      // waits go in slices of a minute, which also keeps the value within an int.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      timeoutMs = int(std::min<long long>(left + 1, 60'000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;  // errors and hang-ups count as ready: the next call reports them
    // A poll that timed out or was interrupted goes round again and measures the time left anew.
    if (n < 0 && errno != EINTR) return true;
  }
}

std::unique_ptr<Transport> FdTransport(int fd, Duration writeLimit) {
  return std::make_unique<PlainTransport>(fd, writeLimit);
}

std::unique_ptr<Transport> TLSTransport(int fd, SSL* ssl, Duration writeLimit) {
  return std::make_unique<SecureTransport>(fd, ssl, writeLimit);
}

}  // namespace orvo::tunnel
