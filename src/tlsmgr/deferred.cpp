/*
 * Stands in for a certificate manager that may arrive later or be taken away again. Each call
 * loads the current manager into a local shared pointer, which keeps it alive for that call even
 * if Clear removes it meanwhile.
 */
#include "tlsmgr/deferred.h"

namespace orvo::tlsmgr {

void Deferred::Set(std::shared_ptr<Manager> manager) { mgr_.Store(std::move(manager)); }

base::Result<void> Deferred::Clear() {
  // The manager is taken out before it is cleared, so later lookups already find none.
  auto held = mgr_.Exchange(nullptr);
  if (!held) return {};
  return held->Clear();
}

std::shared_ptr<Manager> Deferred::Get() const { return mgr_.Load(); }

bool Deferred::HasCert() const {
  auto held = mgr_.Load();
  return held && held->HasCert();
}

base::Result<CertificatePtr> Deferred::GetCertificate(std::string_view serverName) const {
  auto held = mgr_.Load();
  if (!held) return base::Fail(ErrUnclaimed);
  return held->GetCertificate(serverName);
}

CertificateSource Deferred::Source() const {
  // Captures this, so the Deferred must outlive the returned source. The manager is looked up per
  // call, so one set afterwards is found too.
  return [this](std::string_view serverName) { return GetCertificate(serverName); };
}

base::Result<SslCtxPtr> Deferred::TLSConfig() const { return NewServerContext(Source()); }

}  // namespace orvo::tlsmgr
