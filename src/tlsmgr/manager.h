// The claimed server's TLS key and certificate: key file, certificate request, chain
// installation, and the certificate that handshakes use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_slot.h"
#include "tlsmgr/certificate.h"
#include "tlsmgr/server_config.h"

namespace orvo::tlsmgr {

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Creates dir (0700), loads server.key or creates it when the file does not exist, then
  // loads chain.pem when it matches the key (any problem there leaves the manager without one).
  static base::Result<std::shared_ptr<Manager>> New(std::filesystem::path dir, std::string serverHash,
                                                    std::string zone);

  // "*.<serverHash>.<zone>".
  std::string SAN() const;
  // A PEM certificate request for SAN() (subject CN and only DNS name), signed with the key.
  base::Result<std::string> CSR() const;
  // Checks chainPEM against the key on disk, stores it as chain.pem (temp file and rename) and
  // makes it the certificate in use with the given expiry (Unix ms). Nothing changes on failure.
  base::Result<void> InstallChain(std::string_view chainPEM, int64_t expiresMs);
  // Forgets the certificate in use and removes chain.pem (the key stays): used when the server
  // is unclaimed, so a certificate of the old claim is never offered again.
  base::Result<void> Clear();

  bool HasCert() const;
  // Expiry of the certificate in use, Unix ms; 0 when there is none.
  int64_t ExpiresAt() const;
  // The certificate in use, whatever name was asked for; "tlsmgr: no certificate yet" without one.
  base::Result<CertificatePtr> GetCertificate(std::string_view serverName) const;
  // A new server context whose handshakes use GetCertificate.
  base::Result<SslCtxPtr> TLSConfig();

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Manager(std::filesystem::path dir, std::string serverHash, std::string zone, PKeyPtr key)
      : dir_(std::move(dir)), serverHash_(std::move(serverHash)), zone_(std::move(zone)), key_(std::move(key)) {}
  void loadChain();

  std::filesystem::path dir_;
  std::string serverHash_;
  std::string zone_;
  mutable std::shared_mutex mu_;  // guards expiresMs_
  PKeyPtr key_;
  base::SharedSlot<const Certificate> current_;
  int64_t expiresMs_ = 0;
};

}  // namespace orvo::tlsmgr
