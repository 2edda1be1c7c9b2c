/*
 * Passes scan progress and item events to the host's hooks and keeps a thinned trace of the
 * progress in the log. Each report that is not muted goes to the hook first and then to the
 * logging half, which writes one line when the library or stage changes and otherwise at most one
 * activity line per second. The last stage key and log time are shared between callers under
 * progressMu, while hooks and log writes run outside that lock on the calling thread.
 */
#include <fmt/format.h>

#include "scanner/core.h"

namespace orvo::scanner {

base::Logger Core::Logger() const { return deps.Log ? *deps.Log : base::DefaultLogger(); }

void Core::ReportProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total,
                          std::string_view item) {
  // Any count above zero silences both the hook and the log. Item events do not pass through here
  // and are still sent.
  if (quietProgress.load() > 0) return;
  if (hooks.OnProgress) hooks.OnProgress(Progress{libraryID, std::string(stage), done, total, std::string(item)});
  logProgress(libraryID, stage, done, total, item);
}

void Core::logProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item) {
  if (!deps.Log) return;
  bool starts = false, marked = false;
  {
    // The stage key is (library id, stage), compared field by field.
    std::lock_guard lock(progressMu);
    if (!progressKey || progressKey->first != libraryID || progressKey->second != stage) {
      progressKey.emplace(libraryID, stage);
      starts = true;
    }
    auto now = std::chrono::steady_clock::now();
    // A stage start takes this slot too when it is free: after a start at 0 s, the next activity
    // line can come from 1 s on.
    if (!progressLogAt || now - *progressLogAt >= std::chrono::seconds(1)) {
      progressLogAt = now;
      marked = true;
    }
  }
  if (starts) {
    deps.Log->Debug(total <= 0
                        ? fmt::format("Scanner: {} stage started for library {}", stage, libraryID)
                        : fmt::format("Scanner: {} stage started for library {} ({} items)", stage, libraryID, total));
    return;
  }
  if (!marked || !deps.Log->Enabled(base::level::Verbose)) return;
  if (total <= 0) {
    deps.Log->Verbose(fmt::format("Activity: scan of library {} — {}, {} files checked", libraryID, stage, done));
  } else if (!item.empty()) {
    deps.Log->Verbose(fmt::format("Activity: scan of library {} — {} {}/{} '{}'", libraryID, stage, done, total, item));
  } else {
    deps.Log->Verbose(fmt::format("Activity: scan of library {} — {} {}/{}", libraryID, stage, done, total));
  }
}

void Core::ReportItemEvent(ItemEvent ev) {
  if (!hooks.OnItemEvent) return;
  // A time set by the sender is kept, as the probe stage does; only an empty one is filled in.
  if (ev.At == std::chrono::system_clock::time_point{}) ev.At = std::chrono::system_clock::now();
  hooks.OnItemEvent(ev);
}

}  // namespace orvo::scanner
