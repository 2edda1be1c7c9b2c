// The scheduler's rules: the nightly window in local hours, the due rule, and the text forms
// the task summaries and log lines share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::tasks {

// Whether the local hour (0-23) lies in the window from startHour up to (not including)
// endHour; a start above the end wraps past midnight; start equal to end is never open.
bool inWindow(int64_t startHour, int64_t endHour, int hour);

// Due when never run (lastRunAtMs 0) or when at least the interval less three hours has passed.
bool due(int64_t lastRunAtMs, std::chrono::hours interval, int64_t nowMs);

// "512 B", "1.5 KB", "1.0 MB" ... up to "EB".
std::string fmtBytes(int64_t n);
// A run time as duration text: to the second from a minute up, to 100 ms from a second up,
// else to the millisecond ("1m5s", "2.3s", "345ms").
std::string fmtDuration(std::chrono::nanoseconds d);
// The two texts joined by " — ", or the non-empty one alone.
std::string joinDetail(std::string_view a, std::string_view b);

}  // namespace orvo::tasks
