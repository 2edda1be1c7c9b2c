/*
 * Sorts event types into kinds and decides from the kind whether one socket receives an event. A
 * client's filter list goes through FilterSet::From and SetFilters into one atomic byte, which
 * operator() reads for each event it judges. Role and user id are fixed at construction, so just
 * the streams change during a socket's life. An owner must switch on logs, metrics and session
 * progress, and gets the other kinds without asking.
 */
#include "api/event_filter.h"
#include "events/names.h"

#include <boost/json/value.hpp>
#include <string_view>
#include <unordered_map>

namespace orvo::api {

namespace {

// The bits of Visibility::streams_.
constexpr uint8_t LogBit = 1, MetricsBit = 2, SessionsBit = 4;

enum class Kind { Log, Metrics, SessionProgress, OwnerOnly, UserScoped };

// Every type not listed reaches every socket.
const std::unordered_map<std::string_view, Kind>& kinds() {
  static const std::unordered_map<std::string_view, Kind> table{
      {events::kLog, Kind::Log},
      {events::kMetricsSample, Kind::Metrics},
      {events::kSessionProgress, Kind::SessionProgress},
      {events::kTask, Kind::OwnerOnly},
      {events::kStatus, Kind::OwnerOnly},
      {events::kActivity, Kind::OwnerOnly},
      {events::kPrefsChanged, Kind::OwnerOnly},
      {events::kMediaPlay, Kind::UserScoped},
      {events::kMediaResume, Kind::UserScoped},
      {events::kMediaPause, Kind::UserScoped},
      {events::kMediaStop, Kind::UserScoped},
      {events::kMediaScrobble, Kind::UserScoped},
      {events::kSessionState, Kind::UserScoped},
      {events::kTimelineItem, Kind::UserScoped},
      {events::kSessionCommand, Kind::UserScoped},
  };
  return table;
}

}  // namespace

FilterSet FilterSet::From(const boost::json::value* filters) {
  FilterSet f;
  if (!filters || !filters->is_array()) return f;
  for (const auto& v : filters->as_array()) {
    // Entries that are not strings and names not listed below are skipped, so one odd entry does
    // not spoil the rest.
    if (!v.is_string()) continue;
    std::string_view name = v.as_string();
    if (name == events::kLog) f.log = true;
    if (name == "metrics") f.metrics = true;
    if (name == "sessions") f.sessions = true;
  }
  return f;
}

Visibility::Visibility(bool owner, std::string userID) : owner_(owner), userID_(std::move(userID)) {}

void Visibility::SetFilters(FilterSet f) {
  // Log and sessions on with metrics off stores 1 | 4 = 5. The single store swaps the whole set,
  // so a concurrent reader sees the old streams or the new ones, not a mix.
  streams_.store(uint8_t((f.log ? LogBit : 0) | (f.metrics ? MetricsBit : 0) | (f.sessions ? SessionsBit : 0)));
}

bool Visibility::operator()(const events::Event& ev) const {
  auto it = kinds().find(ev.type);
  // A new event type with restricted content needs a row in the table, or it goes out to everyone
  // here.
  if (it == kinds().end()) return true;
  switch (it->second) {
    // The role is tested as well as the bit: a socket that is not the owner's may switch a stream
    // on and still gets nothing from it.
    case Kind::Log: return owner_ && (streams_.load() & LogBit);
    case Kind::Metrics: return owner_ && (streams_.load() & MetricsBit);
    case Kind::SessionProgress: return owner_ && (streams_.load() & SessionsBit);
    case Kind::OwnerOnly: return owner_;
    case Kind::UserScoped: {
      if (owner_) return true;
      // Without a readable userId the event stays with the owner; other sockets need an exact
      // match with their own id.
      if (!ev.data || !ev.data->is_object()) return false;
      const auto* user = ev.data->as_object().if_contains("userId");
      return user && user->is_string() && user->as_string() == userID_;
    }
  }
  return false;
}

}  // namespace orvo::api
