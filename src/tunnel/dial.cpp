/*
 * Turns an endpoint into a verified TLS connection without blocking in connect or the handshake.
 * DialTCP resolves the host and tries its addresses in turn on non-blocking sockets; DialTLS then
 * drives the handshake over the connected one, polling whenever OpenSSL wants input or output.
 * Both waits run against one deadline, so time spent connecting is taken from the handshake. The
 * descriptor belongs to DialTLS until TLSTransport receives it together with the SSL object.
 */
#include "tunnel/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo::tunnel {

namespace {

// Unsent bytes the kernel holds for the relay connection at most.
constexpr int NotSentLowWater = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

// Takes the oldest error in the thread's OpenSSL queue; the preset text stands when the queue is
// empty, as when the peer just hangs up.
std::string SSLErrorText() {
  char text[256] = "handshake failed";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The socket BIO with one change: writes never raise SIGPIPE when the relay has gone (the
// process keeps SIGPIPE's default action for its children's sake). One immutable method table,
// like OpenSSL's own.
const BIO_METHOD* NoSigPipeSocket() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      int fd = -1;
      BIO_get_fd(b, &fd);
      // A retry flag left from an earlier call would make a real failure look like a full socket.
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(fd, data, std::size_t(len), MSG_NOSIGNAL);
      // With the flag set, SSL_get_error reports SSL_ERROR_WANT_WRITE and the caller polls;
      // without it, a full send buffer would end the connection.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return int(n);
    });
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    // The borrowed ctrl is what answers BIO_set_fd and BIO_get_fd, on which the write above
    // relies.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

base::Result<int> DialTCP(const std::string& endpoint, SteadyClock::time_point deadline) {
  std::string host, port;
  if (!SplitHostPort(endpoint, host, port)) return base::Fail("dial tcp " + endpoint + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return base::Fail("dial tcp " + endpoint + ": " + gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking so that connect returns at once with EINPROGRESS and the deadline can be kept;
    // the handshake relies on it too.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!WaitReady(fd, POLLOUT, deadline)) {
        ::close(fd);
        lastError = "i/o timeout";
        // The deadline is shared by all addresses, so the next one would have no time left.
        break;
      }
      // Writable means only that the attempt is over. SO_ERROR tells how it ended, and is put in
      // errno for the message below.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      freeaddrinfo(found);
      // Little waits in the kernel unsent: what goes next is chosen by the session's writer,
      // which puts small answers before bulk data, not queued behind megabytes of it.
      int lowWater = NotSentLowWater;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
      return fd;
    }
    // Read before close, which may change errno.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  return base::Fail("dial tcp " + endpoint + ": " + lastError);
}

}  // namespace

// "[::1]:443" gives "::1" and "443". A bare "::1:443" is refused, since its host part still holds
// a colon, but host has been written by then. Empty parts pass: ":443" gives an empty host.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::string& port) {
  std::size_t colon;
  if (!endpoint.empty() && endpoint.front() == '[') {
    auto close = endpoint.find("]:");
    if (close == std::string_view::npos) return false;
    host = endpoint.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = endpoint.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
  }
  port = endpoint.substr(colon + 1);
  return true;
}

base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& endpoint, const std::string& serverName,
                                                 Duration limit, Duration writeLimit) {
  auto deadline = SteadyClock::now() + limit;
  auto fd = DialTCP(endpoint, deadline);
  if (!fd) return base::Fail(fd.error());

  // SSL_new takes its own reference to the context, so the connection outlives this pointer.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx.get());
  BIO* bio = BIO_new(NoSigPipeSocket());
  // BIO_NOCLOSE leaves the descriptor open when the SSL object is freed, which is why fail closes
  // it separately.
  BIO_set_fd(bio, *fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  // Only a parse target: its 16 bytes hold either address family.
  in6_addr ip{};
  bool isIP = inet_pton(AF_INET, serverName.c_str(), &ip) == 1 || inet_pton(AF_INET6, serverName.c_str(), &ip) == 1;
  // An IP address is matched against the certificate's IP entries and sent without SNI, which
  // carries host names only.
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  auto fail = [&](std::string why) {
    SSL_free(ssl);
    ::close(*fd);
    return base::Fail("tls: " + why);
  };
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; a stale entry would turn a plain wish
    // to wait into a failure.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int want = SSL_get_error(ssl, rc);
    short events = want == SSL_ERROR_WANT_READ ? POLLIN : want == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // Asked first because the verification result names the certificate's problem more exactly
      // than the queued handshake error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) return fail(std::string("certificate: ") + X509_verify_cert_error_string(verify));
      return fail(SSLErrorText());
    }
    if (!WaitReady(*fd, events, deadline)) return fail("handshake timeout");
  }
  return TLSTransport(*fd, ssl, writeLimit);
}

}  // namespace orvo::tunnel
