// GET and PATCH "/v1/prefs" and the snapshot of every preference.
#include "api/prefs_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "api/answers.h"
#include "api/reply.h"
#include "api/secret_seal.h"
#include "api/server.h"
#include "base/text.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/names.h"
#include "prefs/table.h"
#include "store/server_state_store.h"

namespace orvo::api {

namespace {

// The state row that holds the saved account status; a PATCH empties it when the login data
// changes.
constexpr std::string_view AccountStatusKey = "opensubtitles:account";

std::string joinInts(const std::vector<int64_t>& v) {
  std::string out;
  for (auto n : v) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

std::string joinTexts(const std::vector<std::string_view>& v) {
  std::string out;
  for (auto s : v) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

// The whole number a JSON number holds, if it holds one that fits 64 bits.
std::optional<int64_t> wholeNumber(const boost::json::value& v) {
  // Needs a JSON number, which parsePref tests first. An unsigned value above INT64_MAX is refused
  // rather than wrapped to a negative one.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v.get_uint64());
  }
  double d = v.get_double();
  // 2^63 is the first double past the range.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  // The cast is defined only because the range was tested before. Converting back finds fractions:
  // 3.0 gives 3 and passes, while 2.5 gives 2, which differs, and is refused.
  auto n = int64_t(d);
  if (double(n) != d) return std::nullopt;
  return n;
}

// Plan, level and download allowance are left out when empty or 0, so a reader must treat them as
// optional.
boost::json::object accountJSON(const OSAccountStatus& s) {
  boost::json::object o;
  o["username"] = s.username;
  if (!s.plan.empty()) o["plan"] = s.plan;
  if (!s.level.empty()) o["level"] = s.level;
  if (s.allowedDownloads != 0) o["allowedDownloads"] = s.allowedDownloads;
  o["state"] = s.state;
  o["checkedAt"] = s.checkedAt;
  return o;
}

}  // namespace

// Reads each row's stored text, falls back to the row's default when it is empty, and converts it
// by kind. The first failed read ends the whole snapshot, so a partial one is never returned.
base::Result<boost::json::object> PrefsSnapshot(const base::Context& ctx, const config::Config& cfg,
                                                store::ServerStateStore& state) {
  JSONMap m;
  // The name comes from the configuration and is set before the loop, so the row's empty stored
  // text must not replace it below.
  m[std::string(prefs::kFriendlyName.key)] = cfg.ServerName();
  for (const auto& row : prefs::PrefTable()) {
    auto stored = state.CloudState(ctx, prefs::RowKey(row.key));
    if (!stored) return std::unexpected(stored.error());
    const std::string& v = *stored;
    std::string key(row.key);
    switch (row.kind) {
      case prefs::PrefKind::Int: m[key] = base::ParseDecimal(v.empty() ? row.def : v).value_or(0); break;
      // Both "1" and "true" read as on; any other stored text, apart from an empty one, reads as
      // off.
      case prefs::PrefKind::Bool: m[key] = v.empty() ? row.def == "1" : (v == "1" || v == "true"); break;
      // A secret's text never enters the snapshot; its key gains the suffix "Set" and tells only
      // whether something is stored.
      case prefs::PrefKind::Secret: m[key + "Set"] = !v.empty(); break;
      case prefs::PrefKind::String:
        if (!v.empty()) {
          m[key] = v;
        } else if (row.key != prefs::kFriendlyName.key) {
          m[key] = std::string(row.def);
        }
        break;
    }
  }
  m["openSubtitlesApiKeySet"] = !cfg.OpenSubtitlesAPIKey().empty();
  return SortedObject(std::move(m));
}

PrefsRoutes::PrefsRoutes(config::Config& cfg, store::ServerStateStore& state, store::CatalogueReads& reads,
                         SecretSealer& sealer, events::Bus* events, std::function<int()> port, AccountStatus account,
                         const Answers& answers)
    : cfg_(cfg),
      state_(state),
      reads_(reads),
      sealer_(sealer),
      events_(events),
      port_(std::move(port)),
      account_(std::move(account)),
      answers_(answers) {}

// The account status is added only if its username equals the stored, non-empty one, so a status
// saved for another login is not shown.
void PrefsRoutes::HandleGetPrefs(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto snapshot = PrefsSnapshot(r.ctx, cfg_, state_);
  if (!snapshot) return answers_.Internal(w, r, snapshot.error());
  auto account = account_(r.ctx);
  if (!account) return answers_.Internal(w, r, account.error());
  const auto* user = snapshot->if_contains(prefs::kOpenSubtitlesUsername.key);
  if (*account && user && user->is_string() && !user->as_string().empty() &&
      user->as_string() == (*account)->username) {
    // Keys stay in byte order: "openSubtitlesAccount" sorts before "openSubtitlesApiKeySet".
    JSONMap m;
    // The values are moved out, which is fine because the snapshot is replaced as a whole right
    // after.
    for (auto& [k, v] : *snapshot) m.emplace(std::string(k), std::move(v));
    m["openSubtitlesAccount"] = accountJSON(**account);
    *snapshot = SortedObject(std::move(m));
  }
  writeJSON(w, 200, *snapshot);
}

// Has three outcomes: a problem when the value is refused, an empty optional when the key is to be
// skipped, or the text to store.
std::expected<std::optional<std::string>, problem::Problem> PrefsRoutes::parsePref(const base::Context& ctx,
                                                                                   const prefs::PrefSpec& row,
                                                                                   const boost::json::value& v) const {
  std::string key(row.key);
  auto fail = [&](std::string detail) {
    return std::unexpected(
        problem::New(400, "validation_failed", "Invalid " + key).WithDetail(std::move(detail)).WithField(key));
  };
  std::string text;
  switch (row.kind) {
    case prefs::PrefKind::Int: {
      if (!v.is_number()) return fail(key + " must be an integer");
      auto n = wholeNumber(v);
      if (!n) return fail(key + " must be a whole number");
      if (!row.allowedInts.empty() &&
          std::find(row.allowedInts.begin(), row.allowedInts.end(), *n) == row.allowedInts.end())
        return fail(key + " must be one of: " + joinInts(row.allowedInts));
      if (row.min && *n < *row.min) return fail(key + " must be at least " + std::to_string(*row.min));
      // With limits 5 and 100, a value of 3 has already failed with "at least 5", and 101 fails
      // here with the full range.
      if (row.max && *n > *row.max)
        return fail(key + " must be between " + std::to_string(row.min.value_or(0)) + " and " +
                    std::to_string(*row.max));
      text = std::to_string(*n);
      break;
    }
    case prefs::PrefKind::Bool:
      if (!v.is_bool()) return fail(key + " must be true or false");
      // Returns at once, so a check named on a Bool row would not run.
      return v.get_bool() ? "1" : "0";
    case prefs::PrefKind::String:
    case prefs::PrefKind::Secret:
      if (!v.is_string()) return fail(key + " must be a string");
      text = std::string(v.get_string());
      // Must come before the allowed list and the check, either of which could refuse the empty
      // text instead of skipping it.
      if (text.empty() && row.skipEmpty) return std::nullopt;
      if (!row.allowed.empty() && std::find(row.allowed.begin(), row.allowed.end(), text) == row.allowed.end())
        return fail(key + " must be one of: " + joinTexts(row.allowed));
      break;
  }
  if (row.check == prefs::PrefCheck::None) return text;
  auto checked = checkPref(ctx, row, text);
  if (!checked) return fail(checked.error().Message());
  // The check's result replaces the client's text, for example a trimmed name or a cleaned path.
  return *checked;
}

// Works in two passes: all values are parsed and checked first, then written. A refused value
// therefore leaves every preference as it was.
void PrefsRoutes::HandlePatchPrefs(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto invalidBody = problem::New(400, "validation_failed", "Invalid body");
  auto body = readBody(r);
  if (!body) return writeProblem(w, invalidBody);
  auto patch = decodeObject(*body);
  if (!patch) return writeProblem(w, invalidBody);
  // Read before any write, because the loop below may overwrite this row and the comparison needs
  // the earlier username.
  auto oldUser = state_.CloudState(r.ctx, prefs::RowKey(prefs::kOpenSubtitlesUsername.key));
  if (!oldUser) return answers_.Internal(w, r, oldUser.error());

  std::vector<std::string> keys;
  for (const auto& [k, v] : *patch) keys.emplace_back(k);
  // Sorting makes the order of checks and writes independent of the body's order, so the same bad
  // body reports the same first problem.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<const prefs::PrefSpec*, std::string>> changes;
  for (const auto& key : keys) {
    const prefs::PrefSpec* row = prefs::FindPref(key);
    // Unknown keys are passed over without an error.
    if (!row) continue;
    auto parsed = parsePref(r.ctx, *row, patch->at(key));
    if (!parsed) {
      // Checker texts can carry file-system errors and paths.
      problem::Problem p = parsed.error();
      // Moves the detail out of the problem, so the problem itself no longer carries it and
      // WriteOwnerDetail receives it separately.
      std::string detail = std::exchange(p.detail, "");
      return answers_.WriteOwnerDetail(w, r, std::move(p), std::move(detail));
    }
    // An empty optional means the key is skipped, so it is neither written nor announced.
    if (*parsed) changes.emplace_back(row, std::move(**parsed));
  }

  bool clearAccount = false;
  for (const auto& [row, text] : changes) {
    base::Result<void> written;
    if (row->key == prefs::kFriendlyName.key) {
      // The name is written to the configuration, the same place the snapshot reads it from.
      written = cfg_.SetServerName(text);
    } else if (row->kind == prefs::PrefKind::Secret && !text.empty()) {
      // Only sealed text reaches the state store. An empty secret takes the plain branch below
      // instead, so the row becomes empty and the snapshot reports it as not set.
      auto sealed = sealer_.Seal(text);
      written =
          sealed ? state_.SetCloudState(r.ctx, prefs::RowKey(row->key), *sealed) : std::unexpected(sealed.error());
    } else {
      written = state_.SetCloudState(r.ctx, prefs::RowKey(row->key), text);
    }
    if (!written) return answers_.Internal(w, r, written.error());
    // Any password in the patch makes the saved status stale, even the same one again, while a
    // username does so only when it differs.
    if (row->key == prefs::kOpenSubtitlesPassword.key ||
        (row->key == prefs::kOpenSubtitlesUsername.key && text != *oldUser))
      clearAccount = true;
  }
  if (clearAccount)
    if (auto cleared = state_.SetCloudState(r.ctx, AccountStatusKey, ""); !cleared)
      return answers_.Internal(w, r, cleared.error());
  // Subscribers get the keys but not the values. A patch with only unknown or skipped keys
  // publishes nothing, and neither does a server without an event bus.
  if (!changes.empty() && events_) {
    boost::json::array changed;
    for (const auto& [row, text] : changes) changed.emplace_back(row->key);
    events_->Publish(events::kPrefsChanged, events::MakeData(boost::json::object{{"keys", std::move(changed)}}));
  }
  // Answers with a snapshot read after the writes, so the client sees the stored forms.
  HandleGetPrefs(r, w, caller);
}

}  // namespace orvo::api
