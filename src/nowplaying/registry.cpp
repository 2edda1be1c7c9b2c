/*
 * Keeps one shared, constant record per key in a map under a mutex. A report builds a new record,
 * fills its gaps from the earlier one and puts it in that one's place; a stop removes it. Sweep
 * takes stale records out under the lock and calls the hooks with copies after releasing it, so a
 * hook may call back into the registry.
 */
#include "nowplaying/registry.h"

#include <algorithm>

#include "base/encoding.h"

namespace orvo::nowplaying {

std::string Entry::ID() const {
  std::string key = UserID;
  // The NUL keeps neighbouring parts apart: user "a" with device "bc" and user "ab" with device
  // "c" get different keys.
  key += '\0';
  key += DeviceID;
  key += '\0';
  key += std::to_string(ItemID);
  return key;
}

std::string Entry::WireID() const { return base::Base64URLEncode(ID()); }

std::optional<std::string> ParseWireID(std::string_view wire) { return base::Base64URLDecode(wire); }

Registry::Registry(std::function<Time()> clock) : clock_(std::move(clock)) {}

Transition Registry::Report(const Entry& entry, std::string_view state) {
  auto next = std::make_shared<Entry>(entry);
  std::string key = next->ID();
  Time at = now();

  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  std::shared_ptr<const Entry> old = it == entries_.end() ? nullptr : it->second;
  Transition t{"", old ? old->TimeMs : 0};
  // A stop without an entry leaves Kind empty, so a repeated stop reports no second transition.
  if (state == "stopped" || state == "ended") {
    if (old) {
      entries_.erase(it);
      t.Kind = "stop";
    }
    return t;
  }

  next->State = std::string(state);
  next->UpdatedAt = at;
  // The caller's value is dropped. Only the paused branches below set it again, so playing clears
  // the pause.
  next->PausedAt = Time{};
  if (old) {
    next->StartedAt = old->StartedAt;
    if (old->State == "paused" && state == "playing") {
      t.Kind = "resume";
    } else if (old->State == "playing" && state == "paused") {
      next->PausedAt = at;
      t.Kind = "pause";
    } else if (state == "paused") {
      next->PausedAt = old->PausedAt;  // a repeated "paused" keeps when the pause began
    }
    if (next->SessionID.empty()) next->SessionID = old->SessionID;
    if (next->PartID == 0) next->PartID = old->PartID;
    // The product decides for all four player fields, so one record never mixes the player details
    // of two reports.
    if (next->PlayerProduct.empty()) {
      next->PlayerProduct = old->PlayerProduct;
      next->PlayerName = old->PlayerName;
      next->PlayerPlatform = old->PlayerPlatform;
      next->PlayerVersion = old->PlayerVersion;
    }
    if (next->Connection.empty()) next->Connection = old->Connection;
    if (!next->AudioStreamIndex) next->AudioStreamIndex = old->AudioStreamIndex;
    if (!next->SubtitleStreamIndex) next->SubtitleStreamIndex = old->SubtitleStreamIndex;
  } else {
    next->StartedAt = at;
    if (state == "paused") next->PausedAt = at;
    t.Kind = "play";
  }
  entries_[key] = std::move(next);
  return t;
}

std::optional<Entry> Registry::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it->second;
}

void Registry::DropSession(std::string_view sessionID) {
  if (sessionID.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) {
    if (e->SessionID != sessionID) continue;
    // Stored records are constant, so a changed copy takes the old one's place.
    auto unbound = std::make_shared<Entry>(*e);
    unbound->SessionID.clear();
    e = std::move(unbound);
  }
}

std::vector<Entry> Registry::List() const {
  std::vector<Entry> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [key, e] : entries_) out.push_back(*e);
  }
  // Entries with equal start times keep the map's key order.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

void Registry::Sweep(Time at) {
  auto limit = PausedLimit ? PausedLimit() : std::chrono::milliseconds(0);
  std::vector<Entry> expired, pausedTooLong;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = *it->second;
      // Silence is tested first, so an entry that is both silent and paused too long goes to
      // OnExpire alone. One silent for exactly 45 seconds stays.
      if (at - e.UpdatedAt > SilentLimit) {
        expired.push_back(e);
      } else if (limit.count() > 0 && e.State == "paused" && e.PausedAt != Time{} && at - e.PausedAt > limit) {
        pausedTooLong.push_back(e);
      } else {
        ++it;
        continue;
      }
      it = entries_.erase(it);
    }
  }
  if (OnExpire)
    for (const auto& e : expired) OnExpire(e);
  if (OnPausedStop)
    for (const auto& e : pausedTooLong) OnPausedStop(e);
}

void Registry::Run(const base::Context& ctx) {
  while (ctx.Sleep(SweepInterval)) Sweep(now());
}

}  // namespace orvo::nowplaying
