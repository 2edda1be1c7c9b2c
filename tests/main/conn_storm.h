// A storm of connections against a server on 127.0.0.1, from several loopback source addresses:
// each socket in a loop connects, sends a /healthz head, resets the connection (SO_LINGER 0)
// and connects again, for a bounded time. Beside it, /healthz is probed from another address
// and the server side's descriptors are sampled.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvo::cmd::testing {

// A non-blocking socket bound to source and connecting to 127.0.0.1:port, or -1.
inline int connectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes fd with a reset rather than an orderly end.
inline void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// From source, sockets connections at a time, until `until`; how many heads went out.
inline std::size_t stormFrom(const std::string& source, int port, std::size_t sockets,
                             std::chrono::steady_clock::time_point until) {
  static const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds(sockets, -1);
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> waits;
    for (int& fd : fds) {
      if (fd < 0) fd = connectFrom(source, port);
      if (fd >= 0) waits.push_back({fd, POLLOUT, 0});
    }
    if (waits.empty() || ::poll(waits.data(), waits.size(), 50) <= 0) continue;
    for (const pollfd& w : waits) {
      if (w.revents == 0) continue;
      if ((w.revents & (POLLERR | POLLHUP)) == 0 &&
          ::send(w.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
        ++sent;
      resetClose(w.fd);
      *std::find(fds.begin(), fds.end(), w.fd) = -1;
    }
  }
  for (int fd : fds)
    if (fd >= 0) resetClose(fd);
  return sent;
}

// One /healthz from source, with "Connection: close": what came back within limit, read until
// the server closed or enough bytes came.
inline std::string healthzFrom(const std::string& source, int port, std::chrono::milliseconds limit,
                               std::size_t enough = std::string::npos) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count()));
  };
  int fd = connectFrom(source, port);
  if (fd < 0) return "";
  pollfd w{fd, POLLOUT, 0};
  static const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool ok = ::poll(&w, 1, left()) == 1 && (w.revents & (POLLERR | POLLHUP)) == 0 &&
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  std::string got;
  while (ok && (enough == std::string::npos || got.size() < enough)) {
    pollfd r{fd, POLLIN, 0};
    char buf[512];
    ssize_t n = ::poll(&r, 1, left()) == 1 ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  return got;
}

// Whether a /healthz from source was answered 200 within limit.
inline bool healthzWithin(const std::string& source, int port, std::chrono::milliseconds limit) {
  return healthzFrom(source, port, limit, 12).starts_with("HTTP/1.1 200");
}

// Open descriptors of the process pid (0: this one).
inline std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  std::string dir = pid > 0 ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Descriptors of this process that are sockets whose own port is port: a server's side of its
// connections (and its listener), not its clients', whatever state the connections are in.
inline std::size_t socketsOnPort(int port) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    int fd = std::atoi(it->path().filename().c_str());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.sin_family == AF_INET &&
        ntohs(own.sin_port) == port)
      ++n;
  }
  return n;
}

struct StormReport {
  std::size_t heads = 0;            // storm heads sent
  std::size_t probes = 0;           // /healthz probes from the other address
  std::size_t answered = 0;         // of them, answered 200 within 3 s
  std::size_t mostDescriptors = 0;  // the most that descriptors() answered while it ran
};

// The storm from each of sources, perSource sockets each, for length; /healthz probed from
// prober meanwhile, and descriptors() sampled.
inline StormReport storm(int port, const std::vector<std::string>& sources, std::size_t perSource,
                         std::chrono::milliseconds length, const std::string& prober,
                         const std::function<std::size_t()>& descriptors) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + length;
  StormReport report;
  std::atomic<std::size_t> heads{0};
  std::vector<std::thread> stormers;
  for (const auto& source : sources)
    stormers.emplace_back([&, source] { heads += stormFrom(source, port, perSource, until); });
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      std::size_t n = descriptors();
      if (n > most) most = n;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // the storm under way
  while (std::chrono::steady_clock::now() + 3s < until) {
    ++report.probes;
    if (healthzWithin(prober, port, 3s)) ++report.answered;
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : stormers) t.join();
  sampling = false;
  sampler.join();
  report.heads = heads;
  report.mostDescriptors = most;
  return report;
}

}  // namespace orvo::cmd::testing
