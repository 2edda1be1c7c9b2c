// A certificate authority of the tests' own that signs certificate requests (P-256, SHA-256).
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>

#include "tlsmgr/certificate.h"

namespace orvo::tlsmgr::testing {

namespace detail {

// The memory belongs to the BIO and has no terminating zero, so it is copied by length before the
// BIO is freed.
inline std::string PEMOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, std::size_t(n));
  BIO_free(b);
  return s;
}

// Takes the value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. Call it before X509_sign, since the signature covers the extensions.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  // The certificate stores its own copy, so ext is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result is unsigned: the caller adds extensions and then signs. Both names are copied and the
// key is reference-counted, so the caller keeps its own.
inline X509Ptr NewCert(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* pub, int64_t notAfterUnix, long serial) {
  X509Ptr x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_set_subject_name(x.get(), subject);
  X509_set_issuer_name(x.get(), issuer);
  // Starting an hour in the past keeps small clock differences from making the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(notAfterUnix));
  X509_set_pubkey(x.get(), pub);
  return x;
}

}  // namespace detail

class TestCA {
 public:
  TestCA() : key_(EVP_EC_gen("P-256")) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvo Test CA"), -1, -1,
                               0);
    // The same name as subject and issuer, signed below with its own key, makes this a self-signed
    // root, valid for 30 days.
    cert_ = detail::NewCert(name, name, key_.get(), std::time(nullptr) + 86400 * 30, 1);
    X509_NAME_free(name);
    detail::AddExt(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    detail::AddExt(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  // Signs a PEM request: copies its subject and extensions, valid until notAfterUnix.
  // Returns the leaf followed by the CA certificate, in PEM.
  std::string Sign(const std::string& csrPEM, int64_t notAfterUnix) const {
    BIO* in = BIO_new_mem_buf(csrPEM.data(), int(csrPEM.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!req) throw std::runtime_error("bad csr");
    // This key is borrowed from req, so req is freed only after the leaf has been built.
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    // The request is signed with the requester's private key, so this shows that the requester
    // holds the key being certified.
    if (X509_REQ_verify(req, pub) != 1) throw std::runtime_error("csr signature");
    // Shared by all instances and atomic across threads. The first leaf gets 101, clear of the
    // fixed serials 1 and 7 used elsewhere in this class.
    static std::atomic<long> serial = 100;
    X509Ptr leaf = detail::NewCert(X509_REQ_get_subject_name(req), X509_get_subject_name(cert_.get()), pub,
                                   notAfterUnix, ++serial);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    // For a null stack the count is -1, so a request without extensions skips the loop.
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i)
      X509_add_ext(leaf.get(), sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    detail::AddExt(leaf.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(leaf.get(), key_.get(), EVP_sha256());
    X509_REQ_free(req);
    return detail::PEMOf(leaf.get()) + CertPEM();
  }

  // A chain for a fresh key of its own (not the manager's), for mismatch tests.
  std::string ForeignChain(const std::string& name) const {
    // The private key is dropped on return, so the leaf chains to this CA but matches no key a
    // caller holds.
    PKeyPtr other(EVP_EC_gen("P-256"));
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509Ptr leaf =
        detail::NewCert(subject, X509_get_subject_name(cert_.get()), other.get(), std::time(nullptr) + 86400, 7);
    X509_NAME_free(subject);
    X509_sign(leaf.get(), key_.get(), EVP_sha256());
    return detail::PEMOf(leaf.get()) + CertPEM();
  }

  // The CA certificate in PEM, for clients to trust.
  std::string CertPEM() const { return detail::PEMOf(cert_.get()); }
  // Borrowed: valid only while this TestCA lives.
  X509* cert() const { return cert_.get(); }

 private:
  PKeyPtr key_;
  X509Ptr cert_;
};

}  // namespace orvo::tlsmgr::testing
