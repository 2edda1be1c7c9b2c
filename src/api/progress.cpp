// Playback progress: the players' timeline reports, scrobbles, ratings and stream choices become
// the user's watch state; reports keep the now-playing registry current and publish the media
// events. Also the helpers other routes share (plural, streamIndexField).
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/answers.h"
#include "api/ip.h"
#include "api/lan.h"
#include "api/now_playing_events.h"
#include "api/progress.h"
#include "api/progress_routes.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/watch_state.h"
#include "auth/principal.h"
#include "events/bus.h"
#include "events/names.h"
#include "nowplaying/registry.h"
#include "store/catalogue_reads.h"
#include "store/user_state.h"
#include "store/user_state_store.h"

namespace orvo::api {

namespace json = boost::json;

namespace {

// Typed optional fields of a decoded body: absent or null is none; any other JSON type fails
// the decoding.
bool stringField(const json::object& o, std::string_view key, std::string& out) {
  // An absent or null key leaves out as it was, so a field that started empty stays empty and
  // cannot be told from one sent as "".
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// Only numbers the parser kept as integers count, so 1.0 and 1e3 are none. An integer above
// INT64_MAX is held unsigned and gives none too, instead of wrapping to a negative position.
std::optional<int64_t> asInteger(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.as_uint64());
  return std::nullopt;
}

// A null or missing key keeps out unchanged and succeeds. A value of the wrong kind leaves out
// empty, and that emptiness is what reports the failure.
bool integerField(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  out = asInteger(*v);
  return out.has_value();
}

// A timeline report as sent.
struct TimelineRequest {
  // Ids travel as text and are parsed only by the handler; a field that was not sent is the empty
  // string.
  std::string itemId, state, partId, sessionId, connection, playQueueItemId;
  // None means not sent. The handler takes 0 for a missing time or duration, while the stream
  // indexes go on to the registry as they are, without a range check.
  std::optional<int64_t> timeMs, durationMs, audioStreamIndex, subtitleStreamIndex;
  std::string product, name, platform, version;
};

// Checks JSON types only; ranges and permitted words are left to HandleTimeline. One field of the
// wrong type fails the whole report: {"timeMs": "5"} gives none, not a report with timeMs missing.
std::optional<TimelineRequest> decodeTimeline(std::string_view body) {
  auto o = decodeObject(body);
  if (!o) return std::nullopt;
  TimelineRequest t;
  bool ok = stringField(*o, "itemId", t.itemId) && stringField(*o, "state", t.state) &&
            integerField(*o, "timeMs", t.timeMs) && integerField(*o, "durationMs", t.durationMs) &&
            stringField(*o, "partId", t.partId) && stringField(*o, "sessionId", t.sessionId) &&
            stringField(*o, "connection", t.connection) && integerField(*o, "audioStreamIndex", t.audioStreamIndex) &&
            integerField(*o, "subtitleStreamIndex", t.subtitleStreamIndex) &&
            stringField(*o, "playQueueItemId", t.playQueueItemId);
  if (!ok) return std::nullopt;
  // The player block is optional, and null counts as absent. When it is there, a single badly
  // typed member refuses the report as a top-level field would.
  if (const json::value* p = o->if_contains("player"); p && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    const auto& player = p->as_object();
    if (!stringField(player, "product", t.product) || !stringField(player, "name", t.name) ||
        !stringField(player, "platform", t.platform) || !stringField(player, "version", t.version))
      return std::nullopt;
  }
  return t;
}

// An unknown or missing state refuses the report with a 400, since the store and the registry both
// act on it.
bool validState(std::string_view s) { return s == "playing" || s == "paused" || s == "stopped" || s == "ended"; }
// Weaker than validState: an unknown connection does not refuse the report, it is only left out of
// the entry.
bool validConnection(std::string_view c) { return c == "local" || c == "relay" || c == "remote"; }

// One row ties the Kind of a registry transition to the verb of its log line and to the event name
// and player state that are published.
struct MediaKind {
  std::string_view kind, verb, event, state;
};
constexpr MediaKind MediaKinds[] = {
    {"play", "started", events::kMediaPlay, "playing"},
    {"resume", "resumed", events::kMediaResume, "playing"},
    {"pause", "paused", events::kMediaPause, "paused"},
    {"stop", "stopped", events::kMediaStop, "stopped"},
};

// Product "App", name "Den" and platform "TV" give "App — Den, TV". A name equal to the product is
// not repeated, and with neither of them the device id stands in, so the label is never empty.
std::string playerLabel(const nowplaying::Entry& e) {
  std::string label = e.PlayerProduct;
  if (!e.PlayerName.empty() && e.PlayerName != e.PlayerProduct)
    label = label.empty() ? e.PlayerName : label + " — " + e.PlayerName;
  if (label.empty()) label = "device " + e.DeviceID;
  if (!e.PlayerPlatform.empty()) label += ", " + e.PlayerPlatform;
  return label;
}

// An event payload with its keys in byte order, as every published map has them.
events::Data sortedData(const json::object& o) { return events::MakeData(SortedObject(o)); }

// The connection the player reported wins; only without one does the server's own LAN check decide
// the wording.
std::string connectionLabel(const nowplaying::Entry& e) {
  if (!e.Connection.empty()) return e.Connection + " from " + e.RemoteAddr;
  return (e.Lan ? "lan from " : "remote from ") + e.RemoteAddr;
}

}  // namespace

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

// With minimum -1, the value -1 gives (-1, true, true) and -2 gives (none, true, false). Null and
// a refused value both carry none, so a caller has to look at ok before it uses the value.
std::tuple<std::optional<int64_t>, bool, bool> streamIndexField(const json::value* raw, int64_t minimum) {
  if (!raw) return {std::nullopt, false, true};
  if (raw->is_null()) return {std::nullopt, true, true};
  auto v = asInteger(*raw);
  if (!v || *v < minimum) return {std::nullopt, true, false};
  return {v, true, true};
}

ProgressRoutes::ProgressRoutes(store::CatalogueReads& reads, store::UserStateStore& userState, const WatchState& watch,
                               const LanCheck& lan, events::Bus* events, nowplaying::Registry* nowPlaying,
                               TranscodeSessions sessions, const Answers& answers)
    : reads_(reads),
      userState_(userState),
      watch_(watch),
      lan_(lan),
      events_(events),
      nowPlaying_(nowPlaying),
      sessions_(std::move(sessions)),
      answers_(answers) {}

// Checks come first, then the store write, then the registry and the events. A report that is
// refused or fails to store therefore changes no now-playing entry and publishes nothing.
void ProgressRoutes::HandleTimeline(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto body = readBody(r);
  auto t = body ? decodeTimeline(*body) : std::nullopt;
  if (!t) return writeProblem(w, problem::New(400, "validation_failed", "Invalid body"));
  auto itemID = parseID(t->itemId);
  int64_t timeMs = t->timeMs.value_or(0), durationMs = t->durationMs.value_or(0);
  if (!itemID || !validState(t->state) || timeMs < 0 || durationMs < 0)
    return writeProblem(w, problem::New(400, "validation_failed", "Invalid timeline"));
  const auto& p = caller.principal;
  // The lookup takes the caller's allowed libraries, so it has to come before any write for the
  // item.
  auto exists = reads_.ItemExists(r.ctx, *itemID, p->Allowed);
  if (!exists) return answers_.Internal(w, r, exists.error());
  if (!*exists) return writeProblem(w, problem::New(404, "not_found", "No such item"));
  // A missing or malformed part id becomes 0, which parseID never returns, so the report goes on
  // without a part instead of being refused.
  int64_t partID = parseID(t->partId).value_or(0);
  // Worked out once and used for both the stored state and the scrobble below, so the two go by
  // the same watched point.
  int64_t watched = watch_.WatchedAtMs(*itemID, partID, durationMs, r.ctx);
  // A player that reports its stop before the end leaves the registry without the position the
  // end follows: the stored one stands in for it.
  int64_t storedBefore = t->state == "ended" ? userState_.UserState(r.ctx, p->UserID, *itemID).ViewOffsetMs : 0;
  if (auto applied = userState_.ApplyTimelineAt(r.ctx, p->UserID, *itemID, t->state, timeMs, durationMs, watched);
      !applied)
    return answers_.Internal(w, r, applied.error());

  // The session is kept alive, and bound to the entry, only when it is live and the
  // reporting user's own: another user's session id is dropped like an invalid connection.
  bool ownSession = !t->sessionId.empty() && sessions_.TouchOwned && sessions_.TouchOwned(t->sessionId, p->UserID);

  // Without a registry there is no transition to go by, so the media events and the scrobble are
  // left out as well; the timeline event further down still goes out.
  if (nowPlaying_) {
    nowplaying::Entry e;
    e.UserID = p->UserID;
    e.DeviceID = p->DeviceID;
    e.ItemID = *itemID;
    if (ownSession) e.SessionID = t->sessionId;
    e.TimeMs = timeMs;
    e.DurationMs = durationMs;
    e.RemoteAddr = std::string(HostOf(r.remoteAddr));
    e.Lan = lan_.IsLan(r);
    e.PartID = partID;
    if (validConnection(t->connection)) e.Connection = t->connection;
    e.PlayerProduct = t->product;
    e.PlayerName = t->name;
    e.PlayerPlatform = t->platform;
    e.PlayerVersion = t->version;
    e.AudioStreamIndex = t->audioStreamIndex;
    e.SubtitleStreamIndex = t->subtitleStreamIndex;
    // The transition gives the kind of change and the position held before this report; both
    // decide below what is published.
    auto transition = nowPlaying_->Report(e, t->state);

    auto log = answers_.ReqLog(r);
    std::string line = fmt::format("Client [{}] reporting timeline state {}, progress of {}/{}ms for item {}",
                                   p->DeviceID, t->state, timeMs, durationMs, *itemID);
    if (!t->sessionId.empty()) line += ", session " + t->sessionId;
    log.Debug(line);
    // The kinds in the table differ, so at most one row matches. A transition of another kind
    // publishes no event here.
    for (const auto& k : MediaKinds) {
      if (transition.Kind != k.kind) continue;
      log.Debug(fmt::format("[Now] user {} {} item {} on {} ({})", p->UserID, k.verb, *itemID, playerLabel(e),
                            connectionLabel(e)));
      publishMedia(events_, k.event, k.state, e);
    }
    // The end of a film reaches its watched point wherever the player was; the scrobble goes out
    // once, when the position before this report was below the point.
    bool ended = t->state == "ended";
    // An ended report that made a stop transition still has its earlier position in the registry;
    // any other ended report uses the stored offset read above.
    int64_t prev = ended && transition.Kind != "stop" ? storedBefore : transition.PrevTimeMs;
    // With a watched point of 90000 ms, going from 85000 to 91000 publishes; the next report
    // starts from 91000 and does not. An ended report needs only the earlier position below 90000,
    // whatever timeMs says. An earlier position of 0 never counts as a crossing, so a first report
    // past the point stays silent.
    if (durationMs > 0 && watched > 0 && prev > 0 && prev < watched && (ended || timeMs >= watched)) {
      log.Debug(
          fmt::format("[Now] user {} watched item {} — crossed {}ms of {}ms", p->UserID, *itemID, watched, durationMs));
      publishMedia(events_, events::kMediaScrobble, t->state, e);
    }
  }
  // Goes out for each stored report, whether or not the media state changed. itemId is the text as
  // sent, so "007" stays "007" although the store was given 7.
  if (events_)
    events_->Publish(events::kTimelineItem,
                     sortedData(json::object{
                         {"itemId", t->itemId}, {"state", t->state}, {"timeMs", timeMs}, {"userId", p->UserID}}));
  w.WriteHeader(204);
}

// Both directions publish the state "scrobble"; the watched flag in the payload tells them apart.
// A malformed id and an item that is not found get the same 404.
void ProgressRoutes::handleScrobble(listener::Request& r, listener::ResponseWriter& w, const Caller& caller,
                                    bool watched) {
  const auto noSuchItem = problem::New(404, "not_found", "No such item");
  std::string_view raw = PathParam(r, "itemID");
  auto itemID = parseID(raw);
  if (!itemID) return writeProblem(w, noSuchItem);
  const auto& p = caller.principal;
  auto exists = reads_.ItemExists(r.ctx, *itemID, p->Allowed);
  if (!exists) return answers_.Internal(w, r, exists.error());
  if (!*exists) return writeProblem(w, noSuchItem);
  // Stored before the event is published, so a listener that reads the state back on the event
  // finds the new value.
  if (auto set = userState_.SetWatched(r.ctx, p->UserID, *itemID, watched); !set)
    return answers_.Internal(w, r, set.error());
  if (events_)
    events_->Publish(
        events::kTimelineItem,
        sortedData(json::object{{"itemId", raw}, {"state", "scrobble"}, {"watched", watched}, {"userId", p->UserID}}));
  w.WriteHeader(204);
}

void ProgressRoutes::HandleMarkWatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  handleScrobble(r, w, caller, true);
}
void ProgressRoutes::HandleMarkUnwatched(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  handleScrobble(r, w, caller, false);
}

// The body is checked before the item is looked up, so a bad rating answers 400 even when the item
// does not exist.
void ProgressRoutes::HandleRating(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto noSuchItem = problem::New(404, "not_found", "No such item");
  auto itemID = parseID(PathParam(r, "itemID"));
  if (!itemID) return writeProblem(w, noSuchItem);
  const auto invalid = problem::New(400, "validation_failed", "Invalid rating");
  auto body = readBody(r);
  auto o = body ? decodeObject(*body) : std::nullopt;
  if (!o) return writeProblem(w, invalid);
  // Stays none when the key is absent or null, and SetRating is then called with none; {} and
  // {"rating": null} act alike.
  std::optional<double> rating;
  if (const json::value* v = o->if_contains("rating"); v && !v->is_null()) {
    if (!v->is_number()) return writeProblem(w, invalid);
    rating = v->to_number<double>();
    // Both ends are allowed: 0 and 10 pass, 10.5 and -1 do not. Fractions such as 7.5 are kept.
    if (!(*rating >= 0 && *rating <= 10)) return writeProblem(w, invalid);
  }
  const auto& p = caller.principal;
  auto exists = reads_.ItemExists(r.ctx, *itemID, p->Allowed);
  if (!exists) return answers_.Internal(w, r, exists.error());
  if (!*exists) return writeProblem(w, noSuchItem);
  if (auto set = userState_.SetRating(r.ctx, p->UserID, *itemID, rating); !set)
    return answers_.Internal(w, r, set.error());
  w.WriteHeader(204);
}

// Both fields are checked before either is written, so a bad subtitle index leaves the audio
// choice untouched.
void ProgressRoutes::HandleStreamSelection(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto noSuchItem = problem::New(404, "not_found", "No such item");
  auto itemID = parseID(PathParam(r, "itemID"));
  if (!itemID) return writeProblem(w, noSuchItem);
  auto body = readBody(r);
  auto o = body ? decodeObject(*body) : std::nullopt;
  if (!o) return writeProblem(w, problem::New(400, "validation_failed", "Invalid body"));
  auto [audio, audioPresent, audioOK] = streamIndexField(o->if_contains("audioStreamIndex"), 0);
  if (!audioOK) return writeProblem(w, problem::New(400, "validation_failed", "Invalid audioStreamIndex"));
  // Subtitles accept -1 besides real indexes, whereas audio starts at 0.
  auto [subtitle, subtitlePresent, subtitleOK] = streamIndexField(o->if_contains("subtitleStreamIndex"), -1);
  if (!subtitleOK) return writeProblem(w, problem::New(400, "validation_failed", "Invalid subtitleStreamIndex"));
  const auto& p = caller.principal;
  auto exists = reads_.ItemExists(r.ctx, *itemID, p->Allowed);
  if (!exists) return answers_.Internal(w, r, exists.error());
  if (!*exists) return writeProblem(w, noSuchItem);
  // Presence, not value, decides on the write: null calls the store with none, an absent key makes
  // no call. A body of {} thus answers 204 and changes nothing.
  if (audioPresent)
    if (auto set = userState_.SetAudioSelection(r.ctx, p->UserID, *itemID, audio); !set)
      return answers_.Internal(w, r, set.error());
  if (subtitlePresent)
    if (auto set = userState_.SetSubtitleSelection(r.ctx, p->UserID, *itemID, subtitle); !set)
      return answers_.Internal(w, r, set.error());
  w.WriteHeader(204);
}

}  // namespace orvo::api
