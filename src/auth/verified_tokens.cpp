/*
 * Keeps verified tokens by their exact text under one mutex and hands one out only while the
 * caller's time lies within its own "nbf" and "exp". Find copies the shared pointer under the lock
 * and checks the times after releasing it, so an entry stays alive for its reader even if Add
 * evicts it meanwhile.
 */
#include "auth/verified_tokens.h"

#include <iterator>

namespace orvo::auth {

namespace {

const orvoauth::RegisteredClaims& registered(const VerifiedTokens::Entry& e) {
  return std::visit(
      [](const auto& v) -> const orvoauth::RegisteredClaims& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, VerifiedTokens::Cloud>) {
          return v.claims.Registered;
        } else {
          return v.Registered;
        }
      },
      e);
}

// The time checks of a verification, at full precision: expired from the very second "exp" names.
bool valid(const VerifiedTokens::Entry& e, VerifiedTokens::Time now) {
  const auto& r = registered(e);
  // A token without "exp" counts as invalid, so Add drops it.
  if (!r.ExpiresAt || !orvoauth::BeforeSecond(now, *r.ExpiresAt)) return false;
  return !r.NotBefore || !orvoauth::BeforeSecond(now, *r.NotBefore);
}

}  // namespace

std::shared_ptr<const VerifiedTokens::Entry> VerifiedTokens::Find(std::string_view token, Time now) const {
  std::shared_ptr<const Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    e = it->second;
  }
  return valid(*e, now) ? e : nullptr;
}

void VerifiedTokens::Add(std::string_view token, Entry entry, Time now) {
  auto e = std::make_shared<const Entry>(std::move(entry));
  if (!valid(*e, now)) return;
  std::lock_guard lock(mu_);
  // Replacing a known token needs no room, so the full sweep runs only for a new one.
  if (entries_.size() >= capacity_ && !entries_.contains(token)) {
    std::erase_if(entries_, [&](const auto& kv) { return !valid(*kv.second, now); });
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(std::string(token), std::move(e));
}

}  // namespace orvo::auth
