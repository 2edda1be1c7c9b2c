// The holder of the TLS Manager: built empty at start-up, set once the server is claimed.
// TLS configurations made from it look up the manager at each handshake.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/shared_slot.h"
#include "tlsmgr/certificate.h"
#include "tlsmgr/manager.h"
#include "tlsmgr/server_config.h"

namespace orvo::tlsmgr {

// The handshake error while no manager is held.
inline constexpr base::Sentinel ErrUnclaimed{"tlsmgr: server unclaimed — no certificate"};
// The handshake error of a manager without a certificate.
inline constexpr base::Sentinel ErrNoCertificate{"tlsmgr: no certificate yet"};

class Deferred {
 public:
  // Stores the manager; nullptr empties the holder.
  void Set(std::shared_ptr<Manager> manager);
  // Unclaiming: clears the held manager's certificate (and its chain file) and empties the
  // holder, so handshakes fail and HasCert() is false from now on.
  base::Result<void> Clear();
  std::shared_ptr<Manager> Get() const;
  // A manager is held and it has a certificate.
  bool HasCert() const;
  // The held manager's certificate, or ErrUnclaimed while none is held.
  base::Result<CertificatePtr> GetCertificate(std::string_view serverName) const;
  // GetCertificate as a CertificateSource; this holder must outlive its users.
  CertificateSource Source() const;
  // A new server context whose handshakes read the holder at that moment.
  base::Result<SslCtxPtr> TLSConfig() const;

 private:
  base::SharedSlot<Manager> mgr_;
};

}  // namespace orvo::tlsmgr
