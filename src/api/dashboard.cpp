// The owner's dashboard routes besides the cards (the command, metrics, activities and logs),
// and the hooks through which the API takes part in the now-playing registry.
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>

#include "api/progress.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/server.h"
#include "base/text.h"
#include "events/bus.h"
#include "events/names.h"
#include "logbuf/core.h"
#include "nowplaying/registry.h"
#include "store/activity.h"
#include "store/housekeeping_store.h"
#include "store/server_state_store.h"
#include "sysmon/monitor.h"

namespace orvo::api {

namespace json = boost::json;

namespace {

constexpr auto PrefReadLimit = std::chrono::seconds(5);

// A signed decimal query value; none when absent, empty or no integer. Beyond the 64-bit range
// it is none too, unless saturate asks for the nearest bound.
std::optional<int64_t> queryInt(const listener::Request& r, std::string_view name, bool saturate = false) {
  std::string text = queryValue(r, name);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('-') != (text.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (!saturate) return std::nullopt;
    return digits.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool validAction(std::string_view a) { return a == "play" || a == "pause" || a == "stop" || a == "message"; }

}  // namespace

void Server::publishCommand(const nowplaying::Entry& e, std::string_view action, std::string_view message) const {
  if (!events_) return;
  boost::json::object m{{"npId", e.WireID()},
                        {"userId", e.UserID},
                        {"deviceId", e.DeviceID},
                        {"itemId", std::to_string(e.ItemID)},
                        {"action", action}};
  if (!e.SessionID.empty()) m.emplace("sessionId", e.SessionID);
  if (!message.empty()) m.emplace("message", message);
  events_->Publish(events::kSessionCommand, events::MakeData(SortedObject(m)));
}

void Server::handleNowPlayingCommand(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto invalid = [&] { writeProblem(w, problem::New(400, "validation_failed", "Invalid command")); };
  auto body = readBody(r);
  auto req = body ? decodeObject(*body) : std::nullopt;
  if (!req) return invalid();
  const auto* action = req->if_contains("action");
  if (!action || !action->is_string() || !validAction(action->as_string())) return invalid();
  std::string message;
  if (const auto* m = req->if_contains("message"); m && !m->is_null()) {
    if (!m->is_string()) return invalid();
    message = m->as_string();
  }
  if (action->as_string() == "message" && message.empty())
    return writeProblem(w, problem::New(400, "validation_failed", "A message command needs a message"));

  auto notFound = [&] { writeProblem(w, problem::New(404, "not_found", "No such playback")); };
  auto key = nowplaying::ParseWireID(PathParam(r, "npID"));
  if (!key || !nowPlaying_) return notFound();
  auto entry = nowPlaying_->Get(*key);
  if (!entry) return notFound();

  publishCommand(*entry, action->as_string(), message);
  if (action->as_string() == "stop" && !entry->SessionID.empty() && sessions_.Stop) {
    sessions_.Stop(entry->SessionID, "terminated", message);
    nowPlaying_->DropSession(entry->SessionID);
  }
  w.WriteHeader(204);
}

void Server::handleMetrics(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  int64_t window = std::clamp<int64_t>(queryInt(r, "window").value_or(120), 5, 3600);
  json::array bandwidth, system;
  if (monitor_) {
    std::chrono::milliseconds span = std::chrono::seconds(window);
    for (const auto& s : monitor_->SnapshotBandwidth(span)) bandwidth.push_back(s.Wire());
    for (const auto& s : monitor_->SnapshotSystem(span)) system.push_back(s.Wire());
  }
  writeJSON(w, 200, json::object{{"bandwidth", std::move(bandwidth)}, {"system", std::move(system)}});
}

void Server::handleActivities(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  int64_t offset = std::max<int64_t>(queryInt(r, "offset", true).value_or(0), 0);
  int64_t limit = std::clamp<int64_t>(queryInt(r, "limit").value_or(50), 0, 200);
  auto page = store_.housekeeping->ListActivities(r.ctx, offset, limit);
  if (!page) return internal(w, r, page.error());
  json::array items;
  for (const auto& row : page->Rows) {
    boost::json::object m{
        {"id", std::to_string(row.ID)}, {"at", row.At}, {"kind", row.Kind}, {"level", row.Level}, {"title", row.Title}};
    if (!row.Detail.empty()) m.emplace("detail", row.Detail);
    if (row.LibraryID != 0) m.emplace("libraryId", std::to_string(row.LibraryID));
    if (row.ItemID != 0) m.emplace("itemId", std::to_string(row.ItemID));
    items.push_back(SortedObject(std::move(m)));
  }
  json::object meta{{"offset", offset}, {"limit", limit}, {"total", page->Total}};
  writeJSON(w, 200, json::object{{"items", std::move(items)}, {"meta", std::move(meta)}});
}

void Server::handleLogs(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  int64_t limit = std::clamp<int64_t>(queryInt(r, "limit").value_or(500), 1, 2000);
  json::array items;
  if (logCore_)
    for (const auto& e : logCore_->Tail(int(limit))) items.push_back(logbuf::EntryJSON(e));
  writeJSON(w, 200, json::object{{"items", std::move(items)}});
}

int64_t Server::terminatePausedMinutes() const {
  return prefs_->Get(base::Context().withTimeout(PrefReadLimit), prefs::kTerminatePausedMinutes);
}

void Server::wireNowPlaying() {
  if (!nowPlaying_ || !store_ || !events_) return;
  nowPlaying_->PausedLimit = [this] {
    return std::chrono::milliseconds(std::chrono::minutes(terminatePausedMinutes()));
  };
  nowPlaying_->OnExpire = [this](const nowplaying::Entry& e) {
    log_.debug(fmt::format("[Now] playback of item {} by user {} expired — no timeline report for a while", e.ItemID,
                           e.UserID));
    persistLastPosition(e);
    publishMedia(events::kMediaStop, "stopped", e);
  };
  nowPlaying_->OnPausedStop = [this](const nowplaying::Entry& e) {
    persistLastPosition(e);
    int64_t n = terminatePausedMinutes();
    std::string text =
        fmt::format("Playback was stopped because it was paused for more than {} minute{}.", n, plural(n));
    log_.info(fmt::format("[Now] stopping item {} for user {} — paused for more than {} minute{}", e.ItemID, e.UserID,
                          n, plural(n)));
    publishCommand(e, "stop", text);
    if (!e.SessionID.empty() && sessions_.Stop) sessions_.Stop(e.SessionID, "terminated", text);
    publishMedia(events::kMediaStop, "stopped", e);
    auto pausedFor = std::chrono::round<std::chrono::seconds>(std::chrono::system_clock::now() - e.PausedAt);
    log_.info("terminated paused session",
              {{"user", e.UserID}, {"item", e.ItemID}, {"pausedFor", base::FormatDuration(pausedFor)}});
  };
}

}  // namespace orvo::api
