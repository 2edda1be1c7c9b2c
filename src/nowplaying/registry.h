// The now-playing registry: what is being played right now, one entry per user, device and
// item, kept current by the players' timeline reports. Each report says which transition it
// makes (play, pause, resume, stop) and the position held before, and entries that fell silent
// or stayed paused too long are swept out and handed to hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace orvo::nowplaying {

using Time = std::chrono::system_clock::time_point;

// One stream being played.
struct Entry {
  std::string UserID;
  std::string DeviceID;
  int64_t ItemID = 0;
  std::string SessionID;  // the transcode session serving it; empty for direct play
  std::string State;      // "playing" or "paused"
  int64_t TimeMs = 0;
  int64_t DurationMs = 0;
  std::string RemoteAddr;  // host part only
  bool Lan = false;
  Time StartedAt{};
  Time UpdatedAt{};
  Time PausedAt{};  // zero when never paused
  int64_t PartID = 0;
  std::string PlayerProduct, PlayerName, PlayerPlatform, PlayerVersion;
  std::string Connection;  // "local", "relay", "remote" or empty
  std::optional<int64_t> AudioStreamIndex;
  std::optional<int64_t> SubtitleStreamIndex;

  // User, NUL, device, NUL, item id in decimal.
  std::string ID() const;
  // The key as unpadded base64url: the "npId" clients see.
  std::string WireID() const;
};

// The key a wire id stands for; none when it is not unpadded base64url.
std::optional<std::string> ParseWireID(std::string_view wire);

// What one report did: "play", "pause", "resume", "stop" or empty, and the position the entry
// held before (0 without one).
struct Transition {
  std::string Kind;
  int64_t PrevTimeMs = 0;
};

// Entries that fell silent this long are swept out.
inline constexpr auto SilentLimit = std::chrono::seconds(45);
// The sweeper's period.
inline constexpr auto SweepInterval = std::chrono::seconds(15);

class Registry {
 public:
  // clock gives the current time (the wall clock when empty).
  explicit Registry(std::function<Time()> clock = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Hooks, each optional; set before the sweeper starts. PausedLimit is called before the lock
  // is taken (0 or less: no limit); the other two after it is released, with copies.
  std::function<std::chrono::milliseconds()> PausedLimit;
  std::function<void(const Entry&)> OnPausedStop;
  std::function<void(const Entry&)> OnExpire;

  // Records a report in state "playing", "paused", "stopped" or "ended". The registry sets
  // State, StartedAt, UpdatedAt and PausedAt; fields the report leaves empty keep the values
  // of the earlier reports.
  Transition Report(const Entry& entry, std::string_view state);
  std::optional<Entry> Get(std::string_view key) const;
  // Unbinds every entry from a transcode session; an empty id does nothing.
  void DropSession(std::string_view sessionID);
  // Copies of all entries, earliest started first.
  std::vector<Entry> List() const;

  // One sweep at now: silent entries go to OnExpire, those paused past the limit to OnPausedStop.
  void Sweep(Time now);
  // Sweeps every SweepInterval (none at start) until ctx ends.
  void Run(const base::Context& ctx);

 private:
  Time now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

  std::function<Time()> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

}  // namespace orvo::nowplaying
