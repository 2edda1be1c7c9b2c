/*
 * Turns PEM text into a certificate chain with its matching key, or an error text. PairCertificate
 * reads the chain, then the key, checks the key against the leaf and stores the leaf's expiry.
 * OpenSSL reports errors through a per-thread queue, so the code empties it after expected
 * failures to keep old entries out of later messages.
 */
#include "tlsmgr/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

namespace orvo::tlsmgr {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place without copying them, so data must outlive it.
BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), int(data.size()))); }

base::Result<int64_t> NotAfterMs(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return base::Fail("tlsmgr: unreadable certificate expiry");
  // The certificate time is in UTC, hence timegm; mktime would shift the expiry by the local
  // offset.
  return int64_t(timegm(&tm)) * 1000;
}

}  // namespace

std::string TakeOpenSSLError(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the oldest entry as it returns it, so the loop ends with an empty queue
  // and the texts stand in the order they occurred, joined by "; ".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

base::Result<CertificatePtr> PairCertificate(std::string_view chainPEM, std::string_view keyPEM) {
  auto cert = std::make_shared<Certificate>();
  BioPtr chainBio = MemBio(chainPEM);
  while (X509* x = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) cert->chain.emplace_back(x);
  ERR_clear_error();  // the read that ends the loop always leaves "no start line"
  if (cert->chain.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");

  BioPtr keyBio = MemBio(keyPEM);
  cert->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert->key) return base::Fail("tls: failed to parse private key: " + TakeOpenSSLError("no PEM key"));
  // Just the first certificate is compared with the key, so a chain with an intermediate ahead of
  // the leaf is refused.
  if (X509_check_private_key(cert->chain[0].get(), cert->key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  auto notAfter = NotAfterMs(cert->chain[0].get());
  if (!notAfter) return std::unexpected(notAfter.error());
  cert->notAfterMs = *notAfter;
  return cert;
}

}  // namespace orvo::tlsmgr
