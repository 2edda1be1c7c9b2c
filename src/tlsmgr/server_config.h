// The TLS server configuration shared by the port front and the relay tunnel, on plain
// OpenSSL: TLS 1.2 and newer, ALPN "http/1.1" only, the certificate chosen at each handshake.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tlsmgr/certificate.h"

namespace orvo::tlsmgr {

// Gives the certificate for a handshake, given the server name the client asked for ("" when
// it sent none), or the error that fails the handshake.
using CertificateSource = std::function<base::Result<CertificatePtr>(std::string_view serverName)>;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Sets the shared base (TLS 1.2 minimum, ALPN "http/1.1") and the certificate callback on a
// server context, e.g. the native handle of an asio ssl::context. The context keeps its own
// copy of source, so only what source refers to must outlive it.
base::Result<void> ConfigureServer(SSL_CTX* ctx, CertificateSource source);

// A new server context configured by ConfigureServer.
base::Result<SslCtxPtr> NewServerContext(CertificateSource source);

// Why the certificate callback failed the handshake on ssl ("" when it did not), e.g.
// "tlsmgr: server unclaimed — no certificate".
std::string HandshakeError(const SSL* ssl);

}  // namespace orvo::tlsmgr
