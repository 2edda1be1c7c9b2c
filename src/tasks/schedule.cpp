/*
 * Holds the arithmetic behind the scheduler's decisions and its size and duration texts. The
 * functions keep no state and take the hour or the time as arguments, so the caller's clock
 * decides the result; Clock::System supplies the real one.
 */
#include "tasks/schedule.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tasks/task.h"

namespace orvo::tasks {

using namespace std::chrono_literals;

bool inWindow(int64_t startHour, int64_t endHour, int hour) {
  if (startHour == endHour) return false;
  if (startHour < endHour) return startHour <= hour && hour < endHour;
  // For a window from 22 to 4, hour 23 passes the first test and hour 3 the second, while 4 and 12
  // fail both.
  return hour >= startHour || hour < endHour;
}

bool due(int64_t lastRunAtMs, std::chrono::hours interval, int64_t nowMs) {
  if (lastRunAtMs == 0) return true;
  // The three hours of slack keep a daily task from slipping later each night: after a run that
  // ended at 03:50, it is due from 00:50, so a window opening at 02:00 finds it ready.
  return std::chrono::milliseconds(nowMs - lastRunAtMs) >= interval - 3h;
}

std::string fmtBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char units[] = "KMGTPE";
  double v = double(n);
  // Starts below the first unit because values under 1024, negatives included, have returned
  // already, so the loop runs at least once. 1536 is divided once and gives "1.5 KB"; the bound of
  // 5 stops at E.
  int unit = -1;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", v, units[unit]);
}

std::string fmtDuration(std::chrono::nanoseconds d) {
  auto roundTo = [&](std::chrono::nanoseconds unit) {
    // Halves round away from zero, as the text forms elsewhere do.
    auto q = (d + unit / 2) / unit;
    return q * unit;
  };
  if (d >= 1min) return base::FormatDuration(roundTo(1s));
  if (d >= 1s) return base::FormatDuration(roundTo(100ms));
  return base::FormatDuration(roundTo(1ms));
}

std::string joinDetail(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} — {}", a, b);
}

Clock Clock::System() {
  return {base::NowMs, [](int64_t unixMs) {
            std::time_t secs = std::time_t(unixMs / 1000);
            std::tm t{};
            ::localtime_r(&secs, &t);
            return t;
          }};
}

}  // namespace orvo::tasks
