// One connection handed to the HTTP server: a stream socket (a TCP connection, or one end of
// a socket pair that a relay stream is bridged into) with what the server must know of it.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "listener/client_wait.h"

namespace orvo::listener {

// A TLS server configuration shared by every connection that uses it (see tlsmgr::TLSConfig).
using TLSConfig = std::shared_ptr<SSL_CTX>;

class Conn {
 public:
  // Takes ownership of fd. remoteAddr is the peer as "host:port" ("[v6]:port").
  Conn(int fd, std::string remoteAddr);

  int Fd() const { return fd_; }
  // Gives up ownership of the socket; the Conn is empty afterwards.
  int Release();
  void Close();

  const std::string& RemoteAddr() const { return remoteAddr_; }
  // The connection arrived through the relay tunnel.
  bool Tunnel() const { return tunnel_; }
  // Set: the server runs a server-side TLS handshake with this configuration before HTTP.
  const TLSConfig& Tls() const { return tls_; }
  // Set: the server keeps it up to date while it serves the connection.
  const WaitMark& Wait() const { return wait_; }

  friend Conn TunnelConn(int fd, std::string remoteAddr, WaitMark wait);
  friend Conn ServerTLS(Conn conn, TLSConfig config);

 private:
  base::Fd fd_;
  std::string remoteAddr_;
  bool tunnel_ = false;
  TLSConfig tls_;
  WaitMark wait_;
};

// A connection that arrived through the relay (one end of the socket pair its stream is
// bridged into); requests on it carry the relay mark and never count as loopback. The bridge
// reads wait to choose which connections to close when the relay's streams run short.
Conn TunnelConn(int fd, std::string remoteAddr, WaitMark wait = {});

// The connection with a server-side TLS layer over it; the handshake runs when the HTTP server
// starts on the connection.
Conn ServerTLS(Conn conn, TLSConfig config);

// Whether a peer address ("host:port") lies in 127.0.0.0/8 or is ::1 (an IPv4 address in IPv6
// form is unwrapped first); anything that does not parse is not loopback.
bool IsLoopbackPeer(std::string_view remoteAddr);

// The host of a peer address: the text before its port ("[v6]" without brackets); the whole
// text when it carries no port.
std::string PeerHost(std::string_view remoteAddr);

// The peer of a connected socket as "host:port", "" when it has none (a socket pair).
std::string PeerAddr(int fd);

}  // namespace orvo::listener
