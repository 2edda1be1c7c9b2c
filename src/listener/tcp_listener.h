// A bound, listening IPv4 TCP socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orvo::listener {

class TCPListener {
 public:
  // Binds host ("0.0.0.0" for all interfaces) at port (0 picks a free one) and listens.
  static base::Result<TCPListener> Listen(std::string_view host, int port);

  TCPListener() = default;

  int Fd() const { return fd_; }
  // The bound address as "host:port", e.g. "0.0.0.0:41400".
  std::string Addr() const;
  int Port() const;
  // Stops listening and wakes a thread blocked in accept; the socket stays open until
  // destruction, so its number cannot be reused under that thread.
  void Shutdown();

 private:
  explicit TCPListener(int fd) : fd_(fd) {}
  base::Fd fd_;
};

}  // namespace orvo::listener
