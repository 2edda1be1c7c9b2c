// Test clients over 127.0.0.1: raw HTTP/1.1 over a socket, OpenSSL TLS, a self-signed
// certificate, and a front (channel listener, sniffer, HTTP server) on a free port.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "listener/chan_listener.h"
#include "listener/http_server.h"
#include "listener/sniffer.h"
#include "tlsmgr/certificate.h"

namespace orvo::listener::testing {

// A connected socket to 127.0.0.1:port (reads give up after 30 s), or -1.
int Dial(int port);
// Sends all of data.
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes (or the read times out).
std::string ReadToEnd(int fd);
// Bytes from..from+n of the long answers' pattern: no two nearby stretches alike, so a lost or
// repeated piece shows.
std::string Pattern(int64_t from, int64_t n);

// A connection pushed into the server's listener as if it came from remoteAddr (relayed when
// asked, with the wait mark the server keeps when given); the returned descriptor is the client's
// end. A send buffer size given for the server's end makes the most the client can leave unread
// small and fixed.
int PushFrom(ChanListener& chan, const std::string& remoteAddr, bool relayed = false, int serverSendBuffer = 0,
             WaitMark wait = {});
// The same over a TCP connection on loopback, whose acknowledgements let the server's count of
// unsent bytes stop short of what the client has read: the server's end with the send buffer
// given, the client's with the receive buffer given (0: the kernel's own, which it grows).
int PushTCPFrom(ChanListener& chan, const std::string& remoteAddr, int serverSendBuffer, int clientReceiveBuffer);
// A connected socket from the loopback address source to 127.0.0.1:port (reads give up after
// 30 s), or -1.
int DialFrom(const char* source, int port);
inline constexpr int SmallSendBuffer = 16 * 1024;

// One parsed response.
struct Response {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;  // de-chunked
  std::string header(std::string_view name) const;
};

// Any stream the response reader can pull bytes from.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool write(std::string_view data) = 0;
  // Bytes read, 0 at the end, -1 on failure.
  virtual long read(char* buf, std::size_t n) = 0;
  // Reads one response (Content-Length, chunked, or until close; none for HEAD).
  std::optional<Response> readResponse(bool headRequest = false);

 private:
  bool fill();
  std::string pending_;
};

class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  bool write(std::string_view data) override { return SendAll(fd_, data); }
  long read(char* buf, std::size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TLSStreamClient : public Stream {
 public:
  // Handshakes over fd (taken over) offering ALPN "http/1.1" and the SNI name; error() tells why it failed.
  TLSStreamClient(int fd, std::string_view sni, int maxVersion = 0);
  ~TLSStreamClient() override;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string alpn() const;
  int version() const { return SSL_version(ssl_); }
  bool write(std::string_view data) override;
  long read(char* buf, std::size_t n) override;

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

// A handler's answer with the request's body; 413 when the body is past 1 MiB or past the
// server's limit.
void EchoBody(Request& r, ResponseWriter& w);

// A route that only free handler threads can answer: each request to it waits inside until as
// many are inside at once as AllFree sent, then answers "open".
class HandlerGate {
 public:
  void Handle(ResponseWriter& w);
  // Whether n requests to path, sent at once on connections of their own, are all answered.
  bool AllFree(int port, int n, std::string_view path = "/gate");

 private:
  std::atomic<int> inside_{0}, want_{0};
};

// A self-signed P-256 certificate for "localhost".
tlsmgr::CertificatePtr SelfSigned();

// A server TLS configuration with a fresh self-signed certificate.
TLSConfig WithSelfSignedCert();

// The whole front on 127.0.0.1 and a free port, its two loops on their own threads.
struct Front {
  Front(Handler handler, TLSConfig tls, ServerOptions opts = {});
  ~Front();
  // Starts the accept and serve loops; set the sniffer's fields before.
  void start();

  int port = 0;
  ChanListener chan;
  std::unique_ptr<Sniffer> sniffer;
  HTTPServer server;
  std::thread sniffThread, serveThread;
  base::Result<void> sniffResult, serveResult;
};

}  // namespace orvo::listener::testing
