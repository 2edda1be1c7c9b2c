#include "tunnel/bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvo::tunnel {

namespace {

constexpr std::size_t PumpBuffer = 64 * 1024;

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

struct BridgeSet::Bridge {
  Bridge(mux::StreamPtr s, int localFd) : stream(std::move(s)), fd(localFd) {
    up = std::jthread([this] { pumpUp(); });
    down = std::jthread([this] { pumpDown(); });
  }
  ~Bridge() {
    ::shutdown(fd, SHUT_RDWR);
    stream->Reset();
    up.join();
    down.join();
    ::close(fd);
  }

  // From the HTTP server to the stream; its end closes our side of the stream.
  void pumpUp() {
    std::unique_ptr<char[]> buf(new char[PumpBuffer]);
    for (;;) {
      ssize_t n = ::recv(fd, buf.get(), PumpBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        stream->CloseWrite();
        break;
      }
      if (n < 0 || !stream->WriteAll({buf.get(), std::size_t(n)})) {
        stream->Reset();
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    }
    --running;
  }

  // From the stream to the HTTP server; the peer's close ends the server's input.
  void pumpDown() {
    std::unique_ptr<char[]> buf(new char[PumpBuffer]);
    for (;;) {
      auto n = stream->ReadSome({buf.get(), PumpBuffer});
      if (n && *n == 0) {
        ::shutdown(fd, SHUT_WR);
        break;
      }
      if (!n || !SendAll(fd, buf.get(), *n)) {
        stream->Reset();
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    }
    --running;
  }

  mux::StreamPtr stream;
  const int fd;
  std::atomic<int> running{2};
  std::jthread up, down;
};

BridgeSet::BridgeSet() = default;

BridgeSet::~BridgeSet() {
  std::list<std::unique_ptr<Bridge>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(bridges_);
  }
}

base::Result<listener::Conn> BridgeSet::Add(mux::StreamPtr stream, std::string remoteAddr) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::Fail(std::string("socketpair: ") + std::strerror(errno));
  std::list<std::unique_ptr<Bridge>> finished;
  std::lock_guard lock(mu_);
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    auto next = std::next(it);
    if ((*it)->running == 0) finished.splice(finished.end(), bridges_, it);
    it = next;
  }
  bridges_.push_back(std::make_unique<Bridge>(std::move(stream), fds[0]));
  return listener::TunnelConn(fds[1], std::move(remoteAddr));
}

std::size_t BridgeSet::Live() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& b : bridges_) n += b->running > 0;
  return n;
}

}  // namespace orvo::tunnel
