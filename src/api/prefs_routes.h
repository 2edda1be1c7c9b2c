// The owner's preferences: GET and PATCH "/v1/prefs" with the checks of each value, and the
// snapshot of every preference that the reply and the diagnostics report show.
#pragma once

#include <boost/json/fwd.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "problem/problem.h"

namespace orvo::config {
class Config;
}
namespace orvo::events {
class Bus;
}
namespace orvo::prefs {
struct PrefSpec;
}
namespace orvo::store {
class CatalogueReads;
class ServerStateStore;
}  // namespace orvo::store

namespace orvo::api {

class Answers;
class SecretSealer;
struct OSAccountStatus;

// Every preference as GET "/v1/prefs" shows it, without the account status.
base::Result<boost::json::object> PrefsSnapshot(const base::Context& ctx, const config::Config& cfg,
                                                store::ServerStateStore& state);

class PrefsRoutes {
 public:
  // The stored OpenSubtitles account status; none when there is none.
  using AccountStatus = std::function<base::Result<std::optional<OSAccountStatus>>(const base::Context&)>;

  // events may be absent; port gives the port the server listens on now.
  PrefsRoutes(config::Config& cfg, store::ServerStateStore& state, store::CatalogueReads& reads, SecretSealer& sealer,
              events::Bus* events, std::function<int()> port, AccountStatus account, const Answers& answers);

  void HandleGetPrefs(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandlePatchPrefs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // The text to store for a value of the row, none to leave it unchanged, or the 400 problem.
  std::expected<std::optional<std::string>, problem::Problem> parsePref(const base::Context& ctx,
                                                                        const prefs::PrefSpec& row,
                                                                        const boost::json::value& v) const;
  base::Result<std::string> checkPref(const base::Context& ctx, const prefs::PrefSpec& row,
                                      std::string_view text) const;
  base::Result<std::string> validateFolder(const base::Context& ctx, std::string_view text, bool transcode) const;
  base::Result<std::string> validateListenPort(std::string_view text) const;

  config::Config& cfg_;
  store::ServerStateStore& state_;
  store::CatalogueReads& reads_;
  SecretSealer& sealer_;
  events::Bus* events_;
  std::function<int()> port_;
  AccountStatus account_;
  const Answers& answers_;
};

}  // namespace orvo::api
