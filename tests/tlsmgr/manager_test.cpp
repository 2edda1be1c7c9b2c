#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "tlsmgr/deferred.h"
#include "tlsmgr/manager.h"

namespace orvo::tlsmgr {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What one TLS handshake over 127.0.0.1 gave on both ends.
struct Handshake {
  bool ok = false;
  std::string serverError;  // HandshakeError on the server side
  std::string alpn;
  std::string peerCN;
  long verify = -1;
};

Handshake Connect(SSL_CTX* serverCtx, X509* trust, const std::string& sni, const std::string& alpnOffer = "http/1.1") {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(ls, 1);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);

  Handshake result;
  std::thread server([&] {
    int fd = ::accept(ls, nullptr, nullptr);
    SSL* ssl = SSL_new(serverCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "x", 1);
    }
    result.serverError = HandshakeError(ssl);
    SSL_free(ssl);
    ::close(fd);
  });

  int cs = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(cs, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), trust);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, cs);
  if (!sni.empty()) {
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    SSL_set1_host(ssl, sni.c_str());
  }
  std::string wire(1, char(alpnOffer.size()));
  wire += alpnOffer;
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  if (SSL_connect(ssl) == 1) {
    char b;
    result.ok = SSL_read(ssl, &b, 1) == 1;
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    result.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
    result.verify = SSL_get_verify_result(ssl);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      result.peerCN = cn;
      X509_free(peer);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  ::close(cs);
  server.join();
  ::close(ls);
  return result;
}

constexpr char kHash[] = "abcdefghijklmnopqrstuvwxyz";
constexpr char kZone[] = "direct.example.test";

class ManagerTest : public ::testing::Test {
 protected:
  fs::path tlsDir() const { return tmp.path() / "identity" / "tls"; }
  std::shared_ptr<Manager> NewManager() {
    auto m = Manager::New(tlsDir(), kHash, kZone);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    return m ? *m : nullptr;
  }
  // Has the test CA sign the manager's request and installs the chain.
  std::string Install(Manager& m, int64_t notAfter) {
    auto csr = m.CSR();
    EXPECT_TRUE(csr.has_value());
    std::string chain = ca.Sign(*csr, notAfter);
    auto ok = m.InstallChain(chain, notAfter * 1000 - 5000);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().Message());
    return chain;
  }
  orvo::testing::TempDir tmp;
  testing::TestCA ca;
};

TEST_F(ManagerTest, EmptyFolderCreatesPrivateKeyAndHasNoCertificate) {
  auto m = NewManager();
  ASSERT_TRUE(m);
  EXPECT_EQ(ModeOf(tlsDir()), 0700u);
  EXPECT_EQ(ModeOf(tlsDir() / "server.key"), 0600u);
  EXPECT_NE(Slurp(tlsDir() / "server.key").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_FALSE(m->HasCert());
  EXPECT_EQ(m->ExpiresAt(), 0);
  auto cert = m->GetCertificate("any");
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().Message(), "tlsmgr: no certificate yet");

  auto ctx = m->TLSConfig();
  ASSERT_TRUE(ctx);
  Handshake h = Connect(ctx->get(), ca.cert(), "x.example");
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.serverError, "tlsmgr: no certificate yet");
}

TEST_F(ManagerTest, KeyIsKeptAcrossRestarts) {
  auto first = NewManager();
  std::string key = Slurp(tlsDir() / "server.key");
  auto second = NewManager();
  EXPECT_EQ(Slurp(tlsDir() / "server.key"), key);
}

TEST_F(ManagerTest, CertificateRequestNamesTheWildcardOnly) {
  auto m = NewManager();
  EXPECT_EQ(m->SAN(), std::string("*.") + kHash + "." + kZone);
  auto csr = m->CSR();
  ASSERT_TRUE(csr);
  EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

  BIO* in = BIO_new_mem_buf(csr->data(), int(csr->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_TRUE(req);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), m->SAN());

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        ASN1_STRING_length(gn->d.dNSName)),
            m->SAN());
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // Signed with, and carrying the public key of, server.key.
  std::string keyPEM = Slurp(tlsDir() / "server.key");
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req), key), 1);
  EXPECT_EQ(X509_REQ_verify(req, key), 1);
  EVP_PKEY_free(key);
  X509_REQ_free(req);
}

TEST_F(ManagerTest, InstalledChainServesTheDirectHostNameAndSurvivesRestart) {
  auto m = NewManager();
  int64_t notAfter = std::time(nullptr) + 86400 * 7;
  std::string chain = Install(*m, notAfter);
  EXPECT_TRUE(m->HasCert());
  EXPECT_EQ(m->ExpiresAt(), notAfter * 1000 - 5000);  // the reported expiry, not the certificate's
  EXPECT_EQ(Slurp(tlsDir() / "chain.pem"), chain);
  EXPECT_EQ(ModeOf(tlsDir() / "chain.pem"), 0600u);

  // A client that asks for the server's direct host name verifies the wildcard certificate.
  auto ctx = m->TLSConfig();
  ASSERT_TRUE(ctx);
  std::string direct = std::string("192-168-1-20.") + kHash + "." + kZone;
  Handshake h = Connect(ctx->get(), ca.cert(), direct);
  EXPECT_TRUE(h.ok) << h.serverError;
  EXPECT_EQ(h.verify, X509_V_OK);
  EXPECT_EQ(h.alpn, "http/1.1");
  EXPECT_EQ(h.peerCN, m->SAN());

  // Any other name, or none, still gets the same certificate.
  EXPECT_EQ(Connect(ctx->get(), ca.cert(), "").peerCN, m->SAN());

  auto again = NewManager();
  EXPECT_TRUE(again->HasCert());
  EXPECT_EQ(again->ExpiresAt(), notAfter * 1000);  // after a restart: the certificate's not-after
}

TEST_F(ManagerTest, ChainForAnotherKeyChangesNothing) {
  auto m = NewManager();
  int64_t notAfter = std::time(nullptr) + 86400;
  std::string chain = Install(*m, notAfter);
  auto before = m->GetCertificate("");

  auto bad = m->InstallChain(ca.ForeignChain(m->SAN()), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("tlsmgr: chain does not match key: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(Slurp(tlsDir() / "chain.pem"), chain);
  EXPECT_EQ(m->GetCertificate("")->get(), before->get());
  EXPECT_EQ(m->ExpiresAt(), notAfter * 1000 - 5000);

  auto garbage = m->InstallChain("not pem", 1);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().rfind("tlsmgr: chain does not match key: ", 0), 0u);
}

TEST_F(ManagerTest, MismatchedStoredChainIsIgnoredAtStart) {
  auto m = NewManager();
  ASSERT_TRUE(base::WriteFileAtomic(tlsDir() / "chain.pem", ca.ForeignChain("x"), 0600));
  auto again = NewManager();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->HasCert());
  EXPECT_EQ(again->ExpiresAt(), 0);
}

TEST_F(ManagerTest, BadKeyFilesFailWithoutReplacingTheKey) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {"no PEM block", [](const fs::path& k) { std::ofstream(k) << "garbage\n"; }, "tlsmgr: corrupt server.key"},
      {"not an EC key",
       [](const fs::path& k) {
         std::ofstream(k) << "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
       },
       "tlsmgr: parse server.key"},
      // A read failure other than a missing file (here: a folder in its place) names the file.
      {"unreadable", [](const fs::path& k) { fs::create_directories(k); }, "tlsmgr: read key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tlsDir());
    fs::create_directories(tlsDir());
    c.prepare(tlsDir() / "server.key");
    std::string before = Slurp(tlsDir() / "server.key");
    auto m = Manager::New(tlsDir(), kHash, kZone);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message().rfind(c.wantPrefix, 0), 0u) << m.error().Message();
    if (std::string(c.name) == "unreadable") {
      EXPECT_NE(m.error().Message().find((tlsDir() / "server.key").string()), std::string::npos);
      EXPECT_TRUE(fs::is_directory(tlsDir() / "server.key"));
    }
    EXPECT_EQ(Slurp(tlsDir() / "server.key"), before);  // never regenerated
  }
}

TEST_F(ManagerTest, DeferredHolderFollowsTheManagerAtEachHandshake) {
  Deferred holder;
  EXPECT_FALSE(holder.HasCert());
  EXPECT_EQ(holder.Get(), nullptr);
  auto ctx = holder.TLSConfig();
  ASSERT_TRUE(ctx);
  std::string direct = std::string("10-0-0-5.") + kHash + "." + kZone;

  Handshake empty = Connect(ctx->get(), ca.cert(), direct);
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.serverError, "tlsmgr: server unclaimed — no certificate");

  auto m = NewManager();
  holder.Set(m);
  EXPECT_FALSE(holder.HasCert());
  EXPECT_EQ(Connect(ctx->get(), ca.cert(), direct).serverError, "tlsmgr: no certificate yet");

  Install(*m, std::time(nullptr) + 86400);
  EXPECT_TRUE(holder.HasCert());
  Handshake h = Connect(ctx->get(), ca.cert(), direct);  // the same configuration, not rebuilt
  EXPECT_TRUE(h.ok) << h.serverError;
  EXPECT_EQ(h.verify, X509_V_OK);
  EXPECT_EQ(h.alpn, "http/1.1");

  // A client that speaks only another protocol is refused.
  EXPECT_FALSE(Connect(ctx->get(), ca.cert(), direct, "h2").ok);

  // Unclaiming: the certificate is no longer offered, and not reloaded by a later manager.
  ASSERT_TRUE(holder.Clear());
  EXPECT_FALSE(holder.HasCert());
  EXPECT_FALSE(m->HasCert());
  EXPECT_FALSE(fs::exists(tlsDir() / "chain.pem"));
  EXPECT_TRUE(fs::exists(tlsDir() / "server.key"));
  EXPECT_EQ(Connect(ctx->get(), ca.cert(), direct).serverError, "tlsmgr: server unclaimed — no certificate");
  EXPECT_FALSE(NewManager()->HasCert());
}

}  // namespace
}  // namespace orvo::tlsmgr
