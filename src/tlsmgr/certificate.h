// A server certificate ready for TLS handshakes: the chain (leaf first) and its private key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::tlsmgr {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Immutable once built; shared by every handshake that uses it.
struct Certificate {
  std::vector<X509Ptr> chain;  // never empty; chain[0] carries key's public key
  PKeyPtr key;
  // Not-after time of chain[0], Unix milliseconds.
  int64_t notAfterMs = 0;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Pairs PEM certificates (leaf first) with a PEM private key; fails when the leaf does not
// carry the key's public key or either side does not parse.
base::Result<CertificatePtr> PairCertificate(std::string_view chainPEM, std::string_view keyPEM);

// The text of the OpenSSL error queue (emptied), or fallback when it is empty.
std::string TakeOpenSSLError(std::string_view fallback);

}  // namespace orvo::tlsmgr
