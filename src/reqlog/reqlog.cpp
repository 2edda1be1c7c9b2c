/*
 * Holds what the handlers and log lines of one request share. mu_ guards the principal and the
 * lazily made logger; ID and Start are const and need no lock.
 */
#include "reqlog/reqlog.h"

namespace orvo::reqlog {

Info::Info(std::optional<base::Logger> base, std::string id)
    : ID(std::move(id)), Start(std::chrono::system_clock::now()), base_(std::move(base)) {}

base::Logger Info::Logger() {
  std::lock_guard lock(mu_);
  if (!logger_) logger_ = (base_ ? *base_ : base::DefaultLogger()).With({base::Attr("req", ID)});
  return *logger_;
}

void Info::SetPrincipal(std::string user, std::string role) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
  role_ = std::move(role);
}

std::pair<std::string, std::string> Info::Principal() const {
  std::lock_guard lock(mu_);
  // Both are copied under one lock, so the pair never mixes two SetPrincipal calls.
  return {user_, role_};
}

std::shared_ptr<Info> New(std::optional<base::Logger> base, std::string id) {
  return std::make_shared<Info>(std::move(base), std::move(id));
}

}  // namespace orvo::reqlog
