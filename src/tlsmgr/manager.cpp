/*
 * Keeps the claimed server's EC key and certificate chain in one folder, and the certificate in
 * use in memory. New loads or creates server.key, then tries chain.pem; CSR signs a request with
 * that key, and InstallChain takes the chain that answers it. Handshakes reach the certificate
 * through GetCertificate, which reads current_, so installing or clearing takes effect without a
 * new TLS context. mu_ guards the expiry alone. Chains are paired with the key file as read from
 * disk, not with key_.
 */
#include "tlsmgr/manager.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "tlsmgr/deferred.h"

namespace orvo::tlsmgr {

namespace {

constexpr mode_t kFileMode = 0600;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, std::size_t(n));
}

// The key as one "EC PRIVATE KEY" PEM block holding its SEC 1 encoding.
base::Result<std::string> EncodeKey(EVP_PKEY* key) {
  // With a null der, i2d_PrivateKey allocates the buffer itself; it is released right after the
  // PEM is written and before that result is checked, so both outcomes free it.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return base::Fail("tlsmgr: encode key: " + TakeOpenSSLError("failed"));
  BioPtr out(BIO_new(BIO_s_mem()));
  int ok = PEM_write_bio(out.get(), "EC PRIVATE KEY", "", der, len);
  OPENSSL_free(der);
  if (ok <= 0) return base::Fail("tlsmgr: encode key: " + TakeOpenSSLError("failed"));
  return BioText(out.get());
}

// The first PEM block of data (whatever its type) parsed as a SEC 1 EC private key.
base::Result<PKeyPtr> DecodeKey(std::string_view data) {
  BioPtr in(BIO_new_mem_buf(data.data(), int(data.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
    // The failed read leaves an entry in this thread's OpenSSL error queue; left there, it could
    // be taken for the cause of a later failure.
    ERR_clear_error();
    return base::Fail("tlsmgr: corrupt server.key");
  }
  // d2i_PrivateKey moves the pointer it is given past the bytes it parsed, so it gets a copy and
  // der still points at the start for OPENSSL_free.
  const unsigned char* p = der;
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) return base::Fail("tlsmgr: parse server.key: " + TakeOpenSSLError("not an EC private key"));
  return key;
}

// Loads server.key; only a missing file is replaced by a new key, since any other failure
// (permissions, I/O) must not destroy the key that the installed certificate belongs to.
base::Result<PKeyPtr> LoadOrCreateKey(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  if (data) return DecodeKey(*data);
  if (data.error().Code() != ENOENT) return std::unexpected(data.error().Wrap("tlsmgr: read key"));

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("tlsmgr: generate key: " + TakeOpenSSLError("failed"));
  auto pem = EncodeKey(key.get());
  if (!pem) return std::unexpected(pem.error());
  // The new key must reach the disk before it is used: loadChain and InstallChain pair chains with
  // the file, not with the returned object.
  if (auto ok = base::WriteFileAtomic(path, *pem, kFileMode); !ok) {
    return std::unexpected(ok.error().Wrap("tlsmgr: write key"));
  }
  return key;
}

}  // namespace

base::Result<std::shared_ptr<Manager>> Manager::New(std::filesystem::path dir, std::string serverHash,
                                                    std::string zone) {
  if (auto ok = base::MkdirAll(dir.native(), 0700); !ok) return std::unexpected(ok.error().Wrap("tlsmgr"));
  auto key = LoadOrCreateKey(dir / "server.key");
  if (!key) return std::unexpected(key.error());
  // The constructor is private, which rules out make_shared. A shared_ptr has to own the object
  // before TLSConfig can call shared_from_this.
  std::shared_ptr<Manager> m(new Manager(std::move(dir), std::move(serverHash), std::move(zone), std::move(*key)));
  m->loadChain();
  return m;
}

// A missing, damaged or mismatched chain is no error: the server runs without a certificate
// until the next installation. Names are not compared with SAN(): a matching key is enough.
void Manager::loadChain() {
  auto chain = base::ReadFile(dir_ / "chain.pem");
  if (!chain) return;
  auto key = base::ReadFile(dir_ / "server.key");
  if (!key) return;
  auto cert = PairCertificate(*chain, *key);
  if (!cert) return;
  std::unique_lock lock(mu_);
  // After a restart the expiry is the certificate's own notAfterMs, while InstallChain records the
  // value its caller passes.
  expiresMs_ = (*cert)->notAfterMs;
  current_.Store(*cert);
}

std::string Manager::SAN() const { return "*." + serverHash_ + "." + zone_; }

base::Result<std::string> Manager::CSR() const {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  std::string san = SAN();
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(san.data()),
                                 int(san.size()), -1, 0) != 1) {
    return base::Fail("tlsmgr: csr subject: " + TakeOpenSSLError("failed"));
  }
  // The DNS name is built as a value, not through OpenSSL's config syntax, so no character of
  // the zone can add further names.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  ASN1_STRING_set(ia5, san.data(), int(san.size()));
  // dns takes over ia5 here, and names takes over dns with the push, so the one GENERAL_NAMES_free
  // below releases all three.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names, dns);
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  int added = X509V3_add1_i2d(&exts, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  // Signing comes last because the signature covers the subject, extensions and public key set
  // before it. The first failing step skips the rest, and exts is freed either way.
  bool ok = added == 1 && X509_REQ_add_extensions(req.get(), exts) == 1 &&
            X509_REQ_set_pubkey(req.get(), key_.get()) == 1 && X509_REQ_sign(req.get(), key_.get(), EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return base::Fail("tlsmgr: csr: " + TakeOpenSSLError("failed"));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(out.get(), req.get()) != 1)
    return base::Fail("tlsmgr: csr: " + TakeOpenSSLError("failed"));
  return BioText(out.get());
}

base::Result<void> Manager::InstallChain(std::string_view chainPEM, int64_t expiresMs) {
  auto key = base::ReadFile(dir_ / "server.key");
  if (!key) return std::unexpected(key.error().Wrap("tlsmgr: read key"));
  // Pairing precedes the write, so a chain for another key never replaces a working chain.pem.
  // Memory changes last, so a failed write leaves the old certificate in use.
  auto cert = PairCertificate(chainPEM, *key);
  if (!cert) return std::unexpected(cert.error().Wrap("tlsmgr: chain does not match key"));
  if (auto ok = base::WriteFileAtomic(dir_ / "chain.pem", chainPEM, kFileMode); !ok) {
    return std::unexpected(ok.error().Wrap("tlsmgr: write chain"));
  }
  {
    std::unique_lock lock(mu_);
    expiresMs_ = expiresMs;
  }
  current_.Store(*cert);
  return {};
}

base::Result<void> Manager::Clear() {
  {
    std::unique_lock lock(mu_);
    // Memory is emptied before the file is removed, so handshakes stop getting the certificate
    // even when the removal fails. A chain.pem that does not exist sets no error, so clearing
    // twice succeeds.
    expiresMs_ = 0;
  }
  current_.Store(nullptr);
  std::error_code ec;
  std::filesystem::remove(dir_ / "chain.pem", ec);
  if (ec) return base::Fail("tlsmgr: remove " + (dir_ / "chain.pem").string() + ": " + ec.message());
  return {};
}

bool Manager::HasCert() const { return current_.Load() != nullptr; }

int64_t Manager::ExpiresAt() const {
  std::shared_lock lock(mu_);
  return expiresMs_;
}

base::Result<CertificatePtr> Manager::GetCertificate(std::string_view) const {
  // One load serves both the test and the return, so a Clear running in between cannot turn a
  // found certificate into null.
  auto cert = current_.Load();
  if (!cert) return base::Fail(ErrNoCertificate);
  return cert;
}

base::Result<SslCtxPtr> Manager::TLSConfig() {
  auto self = shared_from_this();
  // The captured shared_ptr keeps the manager alive for as long as the context holds this source.
  return NewServerContext([self](std::string_view serverName) { return self->GetCertificate(serverName); });
}

}  // namespace orvo::tlsmgr
