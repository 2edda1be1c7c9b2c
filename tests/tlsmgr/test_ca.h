// A certificate authority of the tests' own that signs certificate requests.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "tlsmgr/certificate.h"

namespace orvo::tlsmgr::testing {

class TestCA {
 public:
  TestCA();
  // Signs a PEM request: copies its subject and extensions, valid until notAfterUnix.
  // Returns the leaf followed by the CA certificate, in PEM.
  std::string Sign(const std::string& csrPEM, int64_t notAfterUnix) const;
  // A chain for a fresh key of its own (not the manager's), for mismatch tests.
  std::string ForeignChain(const std::string& name) const;
  // The CA certificate in PEM, for clients to trust.
  std::string CertPEM() const;
  X509* cert() const { return cert_.get(); }

 private:
  PKeyPtr key_;
  X509Ptr cert_;
};

}  // namespace orvo::tlsmgr::testing
