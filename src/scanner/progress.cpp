#include <fmt/format.h>

#include "scanner/scanner.h"

namespace orvo::scanner {

base::Logger Scanner::logger() const { return Log ? *Log : base::DefaultLogger(); }

void Scanner::progress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total, std::string_view item) {
  if (quietProgress.load() > 0) return;
  if (OnProgress) OnProgress(Progress{libraryID, std::string(stage), done, total, std::string(item)});
  logProgress(libraryID, stage, done, total, item);
}

void Scanner::logProgress(int64_t libraryID, std::string_view stage, int64_t done, int64_t total,
                          std::string_view item) {
  if (!Log) return;
  bool starts = false, marked = false;
  {
    // The stage key is (library id, stage), compared field by field.
    std::lock_guard lock(progressMu);
    if (!progressKey || progressKey->first != libraryID || progressKey->second != stage) {
      progressKey.emplace(libraryID, stage);
      starts = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (!progressLogAt || now - *progressLogAt >= std::chrono::seconds(1)) {
      progressLogAt = now;
      marked = true;
    }
  }
  if (starts) {
    Log->debug(total <= 0 ? fmt::format("Scanner: {} stage started for library {}", stage, libraryID)
                          : fmt::format("Scanner: {} stage started for library {} ({} items)", stage, libraryID, total));
    return;
  }
  if (!marked || !Log->enabled(base::level::Verbose)) return;
  if (total <= 0) {
    Log->verbose(fmt::format("Activity: scan of library {} — {}, {} files checked", libraryID, stage, done));
  } else if (!item.empty()) {
    Log->verbose(fmt::format("Activity: scan of library {} — {} {}/{} '{}'", libraryID, stage, done, total, item));
  } else {
    Log->verbose(fmt::format("Activity: scan of library {} — {} {}/{}", libraryID, stage, done, total));
  }
}

void Scanner::itemEvent(ItemEvent ev) {
  if (!OnItemEvent) return;
  if (ev.At == std::chrono::system_clock::time_point{}) ev.At = std::chrono::system_clock::now();
  OnItemEvent(ev);
}

}  // namespace orvo::scanner
