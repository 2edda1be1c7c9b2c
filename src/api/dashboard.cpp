// The owner's dashboard routes besides the cards: the command, metrics, activities and logs.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>

#include "api/answers.h"
#include "api/dashboard_routes.h"
#include "api/now_playing_events.h"
#include "api/reply.h"
#include "api/router.h"
#include "logbuf/core.h"
#include "nowplaying/registry.h"
#include "store/activity.h"
#include "store/housekeeping_store.h"
#include "sysmon/monitor.h"

namespace orvo::api {

namespace json = boost::json;

namespace {

// A signed decimal query value; none when absent, empty or no integer. Beyond the 64-bit range
// it is none too, unless saturate asks for the nearest bound.
std::optional<int64_t> queryInt(const listener::Request& r, std::string_view name, bool saturate = false) {
  std::string text = queryValue(r, name);
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty test comes first because text.front() needs a character. The sign comparison refuses
  // "+-5": without its plus it starts with a minus, but the original text does not.
  if (digits.empty() || digits.starts_with('-') != (text.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Comes before the range test, because from_chars consumes the whole run of digits even when
  // they overflow. "12x" and an overlong number followed by "x" are thus both refused, saturate or
  // not. Text without a number stops at its start and is refused here too.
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

// nowPlaying, monitor and logCore may be null: the handlers test them and then answer 404 or empty
// lists.
DashboardRoutes::DashboardRoutes(const config::Config& cfg, store::CatalogueReads& reads,
                                 store::ServerStateStore& serverState, store::HousekeepingStore& housekeeping,
                                 nowplaying::Registry* nowPlaying, TranscodeSessions sessions, events::Bus* events,
                                 sysmon::Monitor* monitor, logbuf::Core* logCore, const Answers& answers)
    : cfg_(cfg),
      reads_(reads),
      serverState_(serverState),
      housekeeping_(housekeeping),
      nowPlaying_(nowPlaying),
      sessions_(std::move(sessions)),
      events_(events),
      monitor_(monitor),
      logCore_(logCore),
      answers_(answers) {}

void DashboardRoutes::HandleNowPlayingCommand(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  auto invalid = [&] { writeProblem(w, problem::New(400, "validation_failed", "Invalid command")); };
  auto body = readBody(r);
  auto req = body ? decodeObject(*body) : std::nullopt;
  // An unreadable body and one that is no JSON object get the same 400 as an unknown action.
  if (!req) return invalid();
  const auto* action = req->if_contains("action");
  if (!action || !action->is_string() || !validAction(action->as_string())) return invalid();
  std::string message;
  // An absent or null message counts as empty. Another type is refused for every action, even
  // those that need no message.
  if (const auto* m = req->if_contains("message"); m && !m->is_null()) {
    if (!m->is_string()) return invalid();
    message = m->as_string();
  }
  if (action->as_string() == "message" && message.empty())
    return writeProblem(w, problem::New(400, "validation_failed", "A message command needs a message"));

  auto notFound = [&] { writeProblem(w, problem::New(404, "not_found", "No such playback")); };
  // A malformed id, a server without a registry and a playback that is not registered all give the
  // same 404.
  auto key = nowplaying::ParseWireID(PathParam(r, "npID"));
  if (!key || !nowPlaying_) return notFound();
  auto entry = nowPlaying_->Get(*key);
  if (!entry) return notFound();

  publishCommand(events_, *entry, action->as_string(), message);
  // A stop goes further than the published command: when the playback has a transcode session, the
  // server ends it and then drops it from the registry. A playback without a session id gets the
  // command alone.
  if (action->as_string() == "stop" && !entry->SessionID.empty() && sessions_.Stop) {
    sessions_.Stop(entry->SessionID, "terminated", message);
    nowPlaying_->DropSession(entry->SessionID);
  }
  w.WriteHeader(204);
}

void DashboardRoutes::HandleMetrics(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // Seconds: "2" gives 5 and "9999" gives 3600. A number beyond 64 bits is not saturated here, so
  // it counts as absent and gives 120, not the upper bound.
  int64_t window = std::clamp<int64_t>(queryInt(r, "window").value_or(120), 5, 3600);
  json::array bandwidth, system;
  if (monitor_) {
    std::chrono::milliseconds span = std::chrono::seconds(window);
    for (const auto& s : monitor_->SnapshotBandwidth(span)) bandwidth.push_back(s.Wire());
    for (const auto& s : monitor_->SnapshotSystem(span)) system.push_back(s.Wire());
  }
  writeJSON(w, 200, json::object{{"bandwidth", std::move(bandwidth)}, {"system", std::move(system)}});
}

void DashboardRoutes::HandleActivities(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // Saturating keeps a huge offset past the end: "99999999999999999999" becomes the largest int64,
  // where falling back to 0 would return the first page again.
  int64_t offset = std::max<int64_t>(queryInt(r, "offset", true).value_or(0), 0);
  int64_t limit = std::clamp<int64_t>(queryInt(r, "limit").value_or(50), 0, 200);
  auto page = housekeeping_.ListActivities(r.ctx, offset, limit);
  if (!page) return answers_.Internal(w, r, page.error());
  json::array items;
  for (const auto& row : page->Rows) {
    boost::json::object m{
        {"id", std::to_string(row.ID)}, {"at", row.At}, {"kind", row.Kind}, {"level", row.Level}, {"title", row.Title}};
    // The optional fields are left out rather than sent empty, with 0 standing for no library or
    // item. Ids go out as strings, which keeps 64-bit values exact in clients that read JSON
    // numbers as doubles.
    if (!row.Detail.empty()) m.emplace("detail", row.Detail);
    if (row.LibraryID != 0) m.emplace("libraryId", std::to_string(row.LibraryID));
    if (row.ItemID != 0) m.emplace("itemId", std::to_string(row.ItemID));
    items.push_back(SortedObject(std::move(m)));
  }
  json::object meta{{"offset", offset}, {"limit", limit}, {"total", page->Total}};
  writeJSON(w, 200, json::object{{"items", std::move(items)}, {"meta", std::move(meta)}});
}

void DashboardRoutes::HandleLogs(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  // The bound of 2000 also makes the narrowing to int below lossless.
  int64_t limit = std::clamp<int64_t>(queryInt(r, "limit").value_or(500), 1, 2000);
  json::array items;
  if (logCore_)
    for (const auto& e : logCore_->Tail(int(limit))) items.push_back(logbuf::EntryJSON(e));
  writeJSON(w, 200, json::object{{"items", std::move(items)}});
}

}  // namespace orvo::api
