/*
 * Sets up OpenSSL server contexts that ask a CertificateSource for the certificate at each
 * handshake. ConfigureServer stores the source in an ex-data slot of the context and registers the
 * callbacks; CertCallback fetches it from there and installs the certificate on the one
 * connection. When that fails, NoteFailure leaves the reason on the connection, where
 * HandshakeError reads it.
 */
#include "tlsmgr/server_config.h"

#include <openssl/err.h>

namespace orvo::tlsmgr {

namespace {

// ALPN wire form: a length byte, then that many characters; "http/1.1" has 8.
constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

void FreeSource(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CertificateSource*>(ptr); }
void FreeText(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Ex-data slots: the source on the context, the failure text on each connection.
int SourceIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSource);
  return index;
}
int ErrorIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeText);
  return index;
}

void NoteFailure(SSL* ssl, const std::string& text) {
  // Setting ex-data does not run the free function on the old value, so an earlier text is deleted
  // by hand.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, ErrorIndex()));
  SSL_set_ex_data(ssl, ErrorIndex(), new std::string(text));
  ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "%s", text.c_str());
}

int CertCallback(SSL* ssl, void*) {
  auto* source = static_cast<CertificateSource*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SourceIndex()));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto cert = (*source)(name ? name : "");
  if (!cert) {
    NoteFailure(ssl, cert.error().Message());
    return 0;
  }
  const Certificate& c = **cert;
  STACK_OF(X509)* rest = sk_X509_new_null();
  // chain[0] goes in as the server's own certificate, so a chain of 3 pushes entries 1 and 2. The
  // stack only borrows them: sk_X509_free releases the stack alone.
  for (std::size_t i = 1; i < c.chain.size(); ++i) sk_X509_push(rest, c.chain[i].get());
  // override=1 replaces whatever an earlier callback on this connection installed.
  int ok = SSL_use_cert_and_key(ssl, c.chain[0].get(), c.key.get(), rest, 1);
  sk_X509_free(rest);
  if (ok != 1) NoteFailure(ssl, "tlsmgr: certificate not usable: " + TakeOpenSSLError("unknown error"));
  return ok == 1 ? 1 : 0;
}

// Only "http/1.1" is offered; a client that asks only for other protocols is refused, as it
// could not speak to this server anyway.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLen, kALPN, sizeof kALPN, in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    // Reached only when the client sent an ALPN list; without one OpenSSL does not call this
    // function and the handshake goes on.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<void> ConfigureServer(SSL_CTX* ctx, CertificateSource source) {
  // Calling an empty std::function would throw inside OpenSSL's C code, so it is refused here.
  if (!source) return base::Fail("tlsmgr: no certificate source");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Fail("tlsmgr: set minimum version: " + TakeOpenSSLError("failed"));
  }
  auto* held = new CertificateSource(std::move(source));
  // Configuring the same context again replaces its source; the old one is freed here.
  delete static_cast<CertificateSource*>(SSL_CTX_get_ex_data(ctx, SourceIndex()));
  SSL_CTX_set_ex_data(ctx, SourceIndex(), held);
  SSL_CTX_set_cert_cb(ctx, CertCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return {};
}

base::Result<SslCtxPtr> NewServerContext(CertificateSource source) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail("tlsmgr: new context: " + TakeOpenSSLError("failed"));
  if (auto ok = ConfigureServer(ctx.get(), std::move(source)); !ok) return std::unexpected(ok.error());
  return ctx;
}

std::string HandshakeError(const SSL* ssl) {
  auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, ErrorIndex()));
  return text ? *text : std::string();
}

}  // namespace orvo::tlsmgr
