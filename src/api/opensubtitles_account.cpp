// The OpenSubtitles side of the preferences: the stored account status of the latest login, and
// the credentials hook, the one place that unseals the password.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/server.h"
#include "store/store.h"

namespace orvo::api {

namespace {

// The record from its JSON text; keys that are present must have their types.
std::optional<OSAccountStatus> decodeAccount(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  OSAccountStatus s;
  for (auto [key, field] : {std::pair{"username", &s.username}, {"plan", &s.plan}, {"level", &s.level},
                            {"state", &s.state}, {"checkedAt", &s.checkedAt}}) {
    const auto* f = v.as_object().if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *field = std::string(f->get_string());
  }
  if (const auto* d = v.as_object().if_contains("allowedDownloads"); d && !d->is_null()) {
    if (!d->is_int64()) return std::nullopt;
    s.allowedDownloads = d->get_int64();
  }
  return s;
}

}  // namespace

base::Result<std::optional<OSAccountStatus>> Server::openSubtitlesAccountStatus(const base::Context& ctx) {
  auto text = store_->CloudState(ctx, "opensubtitles:account");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::nullopt;
  auto status = decodeAccount(*text);
  if (!status) log_.warn("opensubtitles account status unreadable — ignoring", {{"err", "not an account status: " + *text}});
  return status;
}

base::Result<std::pair<std::string, std::string>> Server::openSubtitlesCredentials(const base::Context& ctx) {
  auto user = store_->CloudState(ctx, "pref:openSubtitlesUsername");
  if (!user) return std::unexpected(user.error());
  auto password = store_->CloudState(ctx, "pref:openSubtitlesPassword");
  if (!password) return std::unexpected(password.error());
  if (!SecretSealer::IsSealed(*password)) return std::pair{*user, *password};
  auto plain = sealer_.Unseal(*password);
  if (!plain) return std::unexpected(plain.error());
  return std::pair{*user, *plain};
}

}  // namespace orvo::api
