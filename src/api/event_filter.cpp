#include "api/event_filter.h"

#include <boost/json/value.hpp>
#include <string_view>
#include <unordered_map>

namespace orvo::api {

namespace {

enum class Kind { Log, Metrics, SessionProgress, OwnerOnly, UserScoped };

// Every type not listed reaches every socket.
const std::unordered_map<std::string_view, Kind>& kinds() {
  static const std::unordered_map<std::string_view, Kind> table{
      {"log", Kind::Log},
      {"metrics.sample", Kind::Metrics},
      {"session.progress", Kind::SessionProgress},
      {"task", Kind::OwnerOnly},
      {"status", Kind::OwnerOnly},
      {"activity", Kind::OwnerOnly},
      {"prefs.changed", Kind::OwnerOnly},
      {"media.play", Kind::UserScoped},
      {"media.resume", Kind::UserScoped},
      {"media.pause", Kind::UserScoped},
      {"media.stop", Kind::UserScoped},
      {"media.scrobble", Kind::UserScoped},
      {"session.state", Kind::UserScoped},
      {"timeline.item", Kind::UserScoped},
      {"session.command", Kind::UserScoped},
  };
  return table;
}

}  // namespace

FilterSet FilterSet::From(const boost::json::value* filters) {
  FilterSet f;
  if (!filters || !filters->is_array()) return f;
  for (const auto& v : filters->as_array()) {
    if (!v.is_string()) continue;
    std::string_view name = v.as_string();
    if (name == "log") f.log = true;
    if (name == "metrics") f.metrics = true;
    if (name == "sessions") f.sessions = true;
  }
  return f;
}

Visibility::Visibility(bool owner, std::string userID)
    : owner_(owner), userID_(std::move(userID)), filters_(std::make_shared<const FilterSet>()) {}

void Visibility::SetFilters(FilterSet f) { filters_.store(std::make_shared<const FilterSet>(f)); }

bool Visibility::operator()(const events::Event& ev) const {
  auto it = kinds().find(ev.type);
  if (it == kinds().end()) return true;
  switch (it->second) {
    case Kind::Log: return owner_ && filters_.load()->log;
    case Kind::Metrics: return owner_ && filters_.load()->metrics;
    case Kind::SessionProgress: return owner_ && filters_.load()->sessions;
    case Kind::OwnerOnly: return owner_;
    case Kind::UserScoped: {
      if (owner_) return true;
      if (!ev.data || !ev.data->is_object()) return false;
      const auto* user = ev.data->as_object().if_contains("userId");
      return user && user->is_string() && user->as_string() == userID_;
    }
  }
  return false;
}

}  // namespace orvo::api
