/*
 * Builds the connection values handed to the server and handles peer addresses as text. TunnelConn
 * and ServerTLS fill in private fields and return the Conn by value, so the socket's ownership
 * moves along with it. PeerAddr writes the form that IsLoopbackPeer and PeerHost take apart; the
 * former refuses what it cannot parse, the latter returns it whole.
 */
#include "listener/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <utility>

namespace orvo::listener {

Conn::Conn(int fd, std::string remoteAddr) : fd_(fd), remoteAddr_(std::move(remoteAddr)) {}

int Conn::Release() { return fd_.Release(); }

void Conn::Close() { fd_ = base::Fd(); }

Conn TunnelConn(int fd, std::string remoteAddr, WaitMark wait) {
  Conn c(fd, std::move(remoteAddr));
  c.tunnel_ = true;
  c.wait_ = std::move(wait);
  return c;
}

Conn ServerTLS(Conn conn, TLSConfig config) {
  conn.tls_ = std::move(config);
  return conn;
}

bool IsLoopbackPeer(std::string_view remoteAddr) {
  std::string host;
  std::string_view port;
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find("]:");
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and the port starts at 6.
    host = remoteAddr.substr(1, close - 1);
    port = remoteAddr.substr(close + 2);
  } else {
    auto colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = remoteAddr.substr(0, colon);
    port = remoteAddr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 host must be bracketed
  }
  unsigned portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // from_chars stops at the first non-digit, so the end check turns away "80x"; an empty port
  // fails through ec.
  if (ec != std::errc() || end != port.data() + port.size() || portNum > 65535) return false;

  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the one that must be
  // 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string PeerHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.rfind(':');
  // A first colon that is not also the last means a bare IPv6 address such as "::1", which has no
  // port to cut off.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  // One end of a socket pair has the family AF_UNIX and ends up here.
  return {};
}

}  // namespace orvo::listener
