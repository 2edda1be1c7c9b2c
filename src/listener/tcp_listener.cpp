/*
 * Opens IPv4 listening sockets and reports where they are bound. Listen returns either an object
 * that owns a socket already bound and listening, or an error naming the address and the step that
 * failed. Addr and Port ask the kernel on each call, so after a request for port 0 they give the
 * port it picked.
 */
#include "listener/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::listener {

namespace {

base::Error SysError(std::string_view op, int err) {
  return base::Error(std::string(op) + ": " + std::strerror(err), nullptr, err);
}

}  // namespace

base::Result<TCPListener> TCPListener::Listen(std::string_view host, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  std::string hostText(host);
  // The cast above wraps, 65536 becoming 0, so the range is checked here before the address is
  // used. inet_pton takes dotted IPv4 text only: a name such as "localhost" is refused.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, hostText.c_str(), &sin.sin_addr) != 1) {
    return base::Fail("listen tcp4 " + hostText + ":" + std::to_string(port) + ": invalid address");
  }
  std::string where = "listen tcp4 " + hostText + ":" + std::to_string(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError(where + ": socket", errno));
  // Owns the descriptor from here on, so the error returns below release it.
  TCPListener l(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
    return base::Fail(SysError(where + ": bind", errno));
  if (listen(fd, SOMAXCONN) != 0) return base::Fail(SysError(where + ": listen", errno));
  return l;
}

std::string TCPListener::Addr() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return {};
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sin.sin_port));
}

int TCPListener::Port() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
  return ntohs(sin.sin_port);
}

void TCPListener::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace orvo::listener
