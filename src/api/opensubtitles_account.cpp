// The OpenSubtitles side of the preferences: the stored account status of the latest login, and
// the credentials hook, the one place that unseals the password.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <boost/json/object.hpp>
#include <chrono>

#include "api/server.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/names.h"
#include "opensubtitles/client.h"
#include "store/server_state_store.h"

namespace orvo::api {

namespace {

// The record from its JSON text; keys that are present must have their types.
std::optional<OSAccountStatus> decodeAccount(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing, so a damaged
  // row ends as nullopt, the same as valid JSON that is not an object.
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  OSAccountStatus s;
  for (auto [key, field] : {std::pair{"username", &s.username},
                            {"plan", &s.plan},
                            {"level", &s.level},
                            {"state", &s.state},
                            {"checkedAt", &s.checkedAt}}) {
    const auto* f = v.as_object().if_contains(key);
    // A null counts as absent and leaves the field at its default; a value of another type refuses
    // the whole record.
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return std::nullopt;
    *field = std::string(f->get_string());
  }
  if (const auto* d = v.as_object().if_contains("allowedDownloads"); d && !d->is_null()) {
    // An integer such as 100 passes, but 100.0 or 1e2 parses as a double and refuses the whole
    // record.
    if (!d->is_int64()) return std::nullopt;
    s.allowedDownloads = d->get_int64();
  }
  return s;
}

}  // namespace

// The hooks fetch the key and the credentials at the moment they are called, so nothing secret is
// copied here. They capture this: the client must not call them once the Server is gone.
void Server::buildOpenSubtitles() {
  opensubtitles::Hooks hooks;
  hooks.apiKey = [this] { return cfg_.OpenSubtitlesAPIKey(); };
  hooks.creds = [this](const base::Context& ctx) { return OpenSubtitlesCredentials(ctx); };
  hooks.onLogin = [this](const base::Context& ctx, const std::string& user,
                         const std::optional<opensubtitles::Account>& account) {
    RecordOpenSubtitlesLogin(ctx, user, account);
  };
  subs_ = std::make_unique<opensubtitles::Client>(std::move(hooks), build_.Version, "", log_);
}

// An empty account means the login was rejected. The record is built from nothing each time, so a
// rejection holds username, state and checkedAt, with no plan or level carried over from an
// earlier login.
void Server::RecordOpenSubtitlesLogin(const base::Context& ctx, const std::string& username,
                                      const std::optional<opensubtitles::Account>& account) {
  boost::json::object status{{"username", username}};
  if (account) {
    status["plan"] = account->VIP ? "vip" : "free";
    if (!account->Level.empty()) status["level"] = account->Level;
    if (account->AllowedDownloads != 0) status["allowedDownloads"] = account->AllowedDownloads;
  }
  status["state"] = account ? "ok" : "rejected";
  auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  status["checkedAt"] = base::FormatRFC3339Nano(nowNs);
  // A failed save is logged and ends here, before the event, so listeners are not told to reread a
  // status that was not stored.
  if (auto ok = store_.serverState->SetCloudState(ctx, "opensubtitles:account", base::WriteJSON(status)); !ok) {
    log_.Warn("opensubtitles account status not saved", {base::Err(ok.error())});
    return;
  }
  if (events_) {
    events_->Publish(events::kPrefsChanged,
                     events::MakeData(boost::json::object{{"keys", boost::json::array{"openSubtitlesAccount"}}}));
  }
}

// A store failure is an error, while an empty row and an unreadable one both come back as no
// status; the unreadable one is also logged.
base::Result<std::optional<OSAccountStatus>> Server::OpenSubtitlesAccountStatus(const base::Context& ctx) {
  auto text = store_.serverState->CloudState(ctx, "opensubtitles:account");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::nullopt;
  auto status = decodeAccount(*text);
  if (!status)
    log_.Warn("opensubtitles account status unreadable — ignoring", {{"err", "not an account status: " + *text}});
  return status;
}

base::Result<std::pair<std::string, std::string>> Server::OpenSubtitlesCredentials(const base::Context& ctx) {
  auto user = store_.serverState->CloudState(ctx, prefs::RowKey(prefs::kOpenSubtitlesUsername.key));
  if (!user) return std::unexpected(user.error());
  auto password = store_.serverState->CloudState(ctx, prefs::RowKey(prefs::kOpenSubtitlesPassword.key));
  if (!password) return std::unexpected(password.error());
  // A password stored unsealed is handed on as it stands. For a sealed one a failed Unseal is
  // returned as an error, so the sealed text is never used as the password.
  if (!SecretSealer::IsSealed(*password)) return std::pair{*user, *password};
  auto plain = sealer_.Unseal(*password);
  if (!plain) return std::unexpected(plain.error());
  return std::pair{*user, *plain};
}

}  // namespace orvo::api
