/*
 * Test-side plumbing for talking to the listener's server. Connections are made in two ways:
 * dialled over loopback TCP, or built as a connected pair whose server end is pushed straight into
 * a ChanListener under an invented remote address. Streams over plain sockets or TLS share one
 * response parser, which keeps unread bytes in pending_ so that several answers can be read from
 * one connection. Front runs the sniffer and the server on a thread each, joined by the channel
 * that tests may also push into. The sockets made here give up a receive after 30 seconds, so a
 * silent server fails a test instead of hanging it.
 */
#include "net_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "eventually.h"
#include "tlsmgr/server_config.h"

namespace orvo::listener::testing {

int Dial(int port) { return DialFrom("127.0.0.1", port); }

// Binds the source address with port 0, so the kernel picks the port while the server sees the
// chosen address as its peer. Returns -1 when the bind or the connect fails; otherwise the caller
// owns the descriptor.
int DialFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// fds[0] goes to the server and fds[1] to the caller, who must close it. No network is involved,
// so remoteAddr can be any text the test wants reported. A small serverSendBuffer makes the
// server's writes stall soon after the client stops reading; 0 or less keeps the system's size.
int PushFrom(ChanListener& chan, const std::string& remoteAddr, bool relayed, int serverSendBuffer, WaitMark wait) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  if (serverSendBuffer > 0) setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
  timeval tv{30, 0};
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  chan.Push(relayed ? TunnelConn(fds[0], remoteAddr, std::move(wait)) : Conn(fds[0], remoteAddr));
  return fds[1];
}

int PushTCPFrom(ChanListener& chan, const std::string& remoteAddr, int serverSendBuffer, int clientReceiveBuffer) {
  int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  socklen_t len = sizeof at;
  // The address is bound with port 0, and getsockname writes the port the kernel chose back into
  // it for the connect below.
  if (bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listening, 1) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listening);
    return -1;
  }
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connecting, so that the window offered follows it from the start.
  if (clientReceiveBuffer > 0)
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &clientReceiveBuffer, sizeof clientReceiveBuffer);
  int server = -1;
  // One thread can do both: the kernel completes the handshake into the listen backlog, so connect
  // returns before accept4 is called.
  if (connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
    server = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening);
  if (server < 0) {
    ::close(client);
    return -1;
  }
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &serverSendBuffer, sizeof serverSendBuffer);
  timeval tv{30, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  chan.Push(Conn(server, remoteAddr));
  return client;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return rather than a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Returns what had arrived whether the peer closed, the receive failed or it timed out; callers
// cannot tell these apart.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// Each byte depends only on its absolute offset, so any slice can be checked without the bytes
// before it: Pattern(1000, 5) equals five bytes at 1000 of the whole. Offset 0 gives 0, and offset
// 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
std::string Pattern(int64_t from, int64_t n) {
  std::string out(std::size_t(n), '\0');
  for (int64_t i = 0; i < n; ++i) out[std::size_t(i)] = char((uint64_t(from + i) * 2654435761u) >> 13);
  return out;
}

void EchoBody(Request& r, ResponseWriter& w) {
  auto body = r.ReadAll(1 << 20);
  if (!body) {
    w.WriteHeader(413);
    return;
  }
  (void)w.Write(*body);
}

// inside_ is not lowered on the way out, so a handler that answers early cannot drop the count
// below want_ for those still waiting.
void HandlerGate::Handle(ResponseWriter& w) {
  ++inside_;
  bool open = orvo::testing::Eventually([&] { return inside_.load() >= want_.load(); });
  (void)w.Write(open ? "open" : "shut");
}

// Proves that n handlers can run at once. With n = 2, the first handler waits at a count of 1 and
// both answer "open" once the second enters; if no thread is free for the second, the first
// answers "shut". Calls must not overlap, as each resets the shared counters.
bool HandlerGate::AllFree(int port, int n, std::string_view path) {
  want_ = n;
  inside_ = 0;
  std::vector<std::unique_ptr<SocketStream>> clients;
  // Every request is sent before any answer is read, since the first answer waits for the last
  // request's handler.
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<SocketStream>(Dial(port)));
    if (!clients.back()->write("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  }
  for (auto& c : clients) {
    auto r = c->readResponse();
    if (!r || r->body != "open") return false;
  }
  return true;
}

std::string Response::header(std::string_view name) const {
  // The leading line break and the closing colon make a match cover a whole field name and keep
  // the status line out. The first match wins, and an absent field reads the same as an empty one.
  std::string needle = "\r\n" + std::string(name) + ":";
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos; pos += 2) {
    if (strncasecmp(head.c_str() + pos, needle.c_str(), needle.size()) != 0) continue;
    std::size_t start = pos + needle.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  return {};
}

// A read may bring bytes past the current answer; they stay in pending_ for the next one. False
// covers both the end of the stream and an error.
bool Stream::fill() {
  char buf[8192];
  long n = read(buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, std::size_t(n));
  return true;
}

std::optional<Response> Stream::readResponse(bool headRequest) {
  Response r;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  // Keeps the last field's own line break, so header() finds an end for every value.
  r.head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  // The three digits follow the nine characters of "HTTP/1.1 ".
  std::from_chars(r.head.data() + 9, r.head.data() + 12, r.status);
  // These answers carry no body even if they declare a length, so waiting for one would stall. An
  // interim 1xx is returned by itself, and the next call reads what follows it.
  if (headRequest || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (auto cl = r.header("Content-Length"); !cl.empty()) {
    std::size_t want = std::stoul(cl);
    while (pending_.size() < want)
      if (!fill()) return std::nullopt;
    r.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return r;
  }
  if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      std::size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      std::size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and both line breaks: "5\r\nhello\r\n" has eol = 1 and
      // needs 1 + 2 + 5 + 2 = 10 bytes. The closing "0\r\n\r\n" needs 5, which leaves pending_ at
      // the next answer.
      while (pending_.size() < eol + 2 + size + 2)
        if (!fill()) return std::nullopt;
      r.body += pending_.substr(eol + 2, size);
      pending_.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  // With neither a length nor chunks, the body runs until the connection ends.
  while (fill()) {
  }
  r.body = std::move(pending_);
  pending_.clear();
  return r;
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

long SocketStream::read(char* buf, std::size_t n) {
  // A socket with a receive timeout is never restarted after a signal (the C library signals
  // every thread when a thread changes the process's ids).
  for (;;) {
    long got = ::recv(fd_, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Takes ownership of fd, which the destructor closes even after a failed handshake. A maxVersion
// of 0 keeps the library's defaults; otherwise the floor and the security level are lowered too,
// since old versions would be refused under the defaults.
TLSStreamClient::TLSStreamClient(int fd, std::string_view sni, int maxVersion) : fd_(fd) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (maxVersion) {
    SSL_CTX_set_min_proto_version(ctx_, 0);
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  }
  // ALPN's wire form: a length byte, 8, then the eight characters of the name.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, std::string(sni).c_str());
  if (SSL_connect(ssl_) == 1) {
    ok_ = true;
  } else {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    error_ = buf;
  }
}

TLSStreamClient::~TLSStreamClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

std::string TLSStreamClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

bool TLSStreamClient::write(std::string_view data) { return SSL_write(ssl_, data.data(), int(data.size())) > 0; }

long TLSStreamClient::read(char* buf, std::size_t n) {
  int got = SSL_read(ssl_, buf, int(n));
  if (got > 0) return got;
  // Only a proper TLS close counts as the end, 0; a connection cut without one gives -1.
  return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

tlsmgr::CertificatePtr SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This points into the certificate itself, so the entry added next changes the subject in place.
  // Using the same name as issuer makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, std::size_t(len));
    BIO_free(bio);
    return out;
  };
  std::string certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string keyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return *tlsmgr::PairCertificate(certPEM, keyPEM);
}

TLSConfig WithSelfSignedCert() {
  auto cert = SelfSigned();
  return TLSConfig(
      *tlsmgr::NewServerContext([cert](std::string_view) -> base::Result<tlsmgr::CertificatePtr> { return cert; }));
}

// Port 0 lets the kernel choose; the port is read before the listener is moved into the sniffer.
// Nothing is served until start().
Front::Front(Handler handler, TLSConfig tls, ServerOptions opts)
    : chan("127.0.0.1:0"), server(std::move(handler), std::move(opts)) {
  auto tcp = TCPListener::Listen("127.0.0.1", 0);
  port = tcp->Port();
  sniffer = std::make_unique<Sniffer>(std::move(*tcp), std::move(tls), chan);
}

void Front::start() {
  sniffThread = std::thread([this] { sniffResult = sniffer->Serve(); });
  serveThread = std::thread([this] { serveResult = server.Serve(chan); });
}

// Both are closed before the joins, because each thread stays inside its Serve call until then.
// The joinable checks cover a Front that was never started.
Front::~Front() {
  sniffer->Close();
  server.Close();
  if (sniffThread.joinable()) sniffThread.join();
  if (serveThread.joinable()) serveThread.join();
}

}  // namespace orvo::listener::testing
