/*
 * Maps bus events to activity rows: Wanted filters at subscription time, and RowFor builds the
 * row. For activity events the payload's kind selects an entry of a fixed table, which sets the
 * level, the title pattern, the detail and which ids are kept. Payload values are read leniently,
 * so a missing or mistyped field becomes empty text or 0 and doesn't reject the event. The code
 * keeps no state; a library's name may come from the caller's callback.
 */
#include "activitylog/rows.h"

#include <time.h>

#include <fmt/format.h>
#include <array>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "events/names.h"

namespace orvo::activitylog {

namespace json = boost::json;

namespace {

// What fills the "%s" of a row's title.
enum class Word {
  ItemTitle,     // the payload's "title"
  LibraryName,   // the library's name, quoted, or "library #N"
  LibraryTitle,  // the payload's "title", or "library #N" when empty
  Analysis,      // the whole title comes from AnalysisTitle
};

enum class Detail { None, Text, ScanCounts };

// One line of the table below. A false library or item flag stores 0 in that column even when the
// payload carries an id.
struct Rule {
  std::string_view kind;
  std::string_view level;
  std::string_view title;  // with one "%s"
  Word word;
  Detail detail;
  bool library;  // LibraryID from "libraryId"
  bool item;     // ItemID from "itemId"
};

// A kind absent from this table produces no row. Each title needs its "%s", because fill replaces
// it without checking that it was found. For Word::Analysis the title here is not read, as
// AnalysisTitle supplies the pattern.
constexpr std::array rules{
    Rule{"scan.item", "info", "Scanning %s", Word::ItemTitle, Detail::None, true, true},
    Rule{"scan.started", "info", "Scanning %s", Word::LibraryName, Detail::None, true, false},
    Rule{"scan.finished", "info", "Finished scanning %s", Word::LibraryName, Detail::ScanCounts, true, false},
    Rule{"scan.failed", "error", "Scan of %s failed", Word::LibraryName, Detail::None, true, false},
    Rule{"scan.cancelled", "info", "Scan of %s cancelled", Word::LibraryName, Detail::None, true, false},
    Rule{"scan.refreshed", "info", "Finished updating metadata in %s", Word::LibraryName, Detail::None, true, false},
    Rule{"scan.skipped", "warn", "Skipped %s", Word::ItemTitle, Detail::Text, true, false},
    Rule{"scan.analyzed", "info", "Analyzed %s", Word::ItemTitle, Detail::Text, true, true},
    Rule{"item.deleted", "info", "Deleted %s", Word::ItemTitle, Detail::Text, true, true},
    Rule{"metadata.loading", "info", "Loading metadata for %s", Word::ItemTitle, Detail::None, true, true},
    Rule{"metadata.matched", "info", "Matched %s", Word::ItemTitle, Detail::Text, true, true},
    Rule{"metadata.updated", "info", "Finished processing %s", Word::ItemTitle, Detail::None, true, true},
    Rule{"metadata.failed", "warn", "Metadata for %s failed", Word::ItemTitle, Detail::Text, true, true},
    Rule{"analysis.failed", "warn", "Analysis of %s failed", Word::ItemTitle, Detail::Text, true, true},
    Rule{"analysis.finished", "info", "%s", Word::Analysis, Detail::Text, true, true},
    Rule{"task.started", "info", "%s", Word::ItemTitle, Detail::Text, false, false},
    Rule{"task.finished", "info", "%s", Word::ItemTitle, Detail::Text, false, false},
    Rule{"task.cancelled", "info", "%s", Word::ItemTitle, Detail::Text, false, false},
    Rule{"task.failed", "error", "%s", Word::ItemTitle, Detail::Text, false, false},
    Rule{"library.created", "info", "Created %s", Word::LibraryTitle, Detail::None, true, false},
    Rule{"library.updated", "info", "Updated %s", Word::LibraryTitle, Detail::None, true, false},
    Rule{"library.deleted", "info", "Deleted %s", Word::LibraryTitle, Detail::None, true, false},
};

const Rule* ruleFor(std::string_view kind) {
  for (const auto& r : rules)
    if (r.kind == kind) return &r;
  return nullptr;
}

// The entry's text; "" when absent or not text.
std::string textOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

int64_t intOf(const json::object& o, std::string_view key) { return AsInt64(o.if_contains(key)); }

// Replaces the first "%s" only, and the inserted word is not scanned again, so a title that itself
// contains "%s" stays intact. A format without the placeholder would make replace throw
// std::out_of_range.
std::string fill(std::string_view format, std::string_view word) {
  std::string out(format);
  out.replace(out.find("%s"), 2, word);
  return out;
}

std::string libraryFallback(int64_t lib) { return fmt::format("library #{}", lib); }

// The name in the payload wins, which saves a lookup and still works if the library can no longer
// be found. The callback is asked next, but not for id 0 or when it is unset. Failing both, id 7
// reads as library #7, without quotes.
std::string libraryName(const json::object& o, int64_t lib, const LibraryTitle& libraryTitle) {
  if (std::string t = textOf(o, "libraryTitle"); !t.empty()) return base::Quote(t);
  if (lib != 0 && libraryTitle)
    if (auto t = libraryTitle(lib)) return base::Quote(*t);
  return libraryFallback(lib);
}

std::string titleOf(const Rule& rule, const json::object& o, int64_t lib, const LibraryTitle& libraryTitle) {
  switch (rule.word) {
    case Word::ItemTitle: return fill(rule.title, textOf(o, "title"));
    case Word::LibraryName: return fill(rule.title, libraryName(o, lib, libraryTitle));
    case Word::LibraryTitle: {
      std::string t = textOf(o, "title");
      return fill(rule.title, t.empty() ? libraryFallback(lib) : t);
    }
    case Word::Analysis: return AnalysisTitle(textOf(o, "jobKind"), textOf(o, "title"));
  }
  return "";
}

std::string detailOf(const Rule& rule, const json::object& o) {
  switch (rule.detail) {
    case Detail::None: return "";
    case Detail::Text: return textOf(o, "detail");
    case Detail::ScanCounts:
      return fmt::format("{} added, {} updated, {} removed, {} matched, {} skipped", intOf(o, "added"),
                         intOf(o, "updated"), intOf(o, "removed"), intOf(o, "matched"), intOf(o, "skipped"));
  }
  return "";
}

bool isTrue(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Converting an out-of-range floating value to an integer is undefined, so both limits are tested
// before the cast. The comparisons include equality because hi may round up to 2^63 where long
// double has fewer than 63 bits of precision.
int64_t clampToInt64(long double v) {
  constexpr auto lo = std::numeric_limits<int64_t>::min();
  constexpr auto hi = std::numeric_limits<int64_t>::max();
  if (std::isnan(v)) return 0;
  if (v <= static_cast<long double>(lo)) return lo;
  if (v >= static_cast<long double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

// Reads as much of a number as the text starts with and ignores the rest: " -42x" gives -42, while
// "x42" and "" give 0. Summing in long double lets an overlong run of digits grow past the int64
// range and be clamped at the end instead of overflowing.
int64_t leadingDecimal(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long double n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
  return clampToInt64(negative ? -n : n);
}

// The digits of s[at, at+n) as a number; false when one is no digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  // Checked before any character is read, so a field running past the end fails instead of reading
  // outside the view.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Session events pass only when their state is "error". RowFor relies on this: it titles any
// session event as a failure without looking at the state again.
bool Wanted(const events::Event& ev) {
  if (ev.type == events::kActivity) return true;
  if (ev.type != events::kSessionState || !ev.data || !ev.data->is_object()) return false;
  auto* state = ev.data->get_object().if_contains("state");
  return state && state->is_string() && state->get_string() == "error";
}

std::optional<store::ActivityRow> RowFor(const events::Event& ev, const LibraryTitle& libraryTitle) {
  if (!ev.data || !ev.data->is_object()) return std::nullopt;
  const json::object& o = ev.data->get_object();
  store::ActivityRow row;
  row.At = EventMillis(ev.at);
  if (ev.type == events::kSessionState) {
    row.Kind = "session.error";
    row.Level = "error";
    row.Title = "Playback session failed";
    row.Detail = textOf(o, "detail");
    row.ItemID = intOf(o, "itemId");
    return row;
  }
  if (ev.type != events::kActivity) return std::nullopt;
  std::string kind = textOf(o, "kind");
  const Rule* rule = ruleFor(kind);
  // A refresh that was cancelled also arrives as scan.refreshed; without this test it would be
  // logged as finished.
  if (!rule || (kind == "scan.refreshed" && isTrue(o, "cancelled"))) return std::nullopt;
  int64_t lib = intOf(o, "libraryId");
  row.Kind = kind;
  row.Level = rule->level;
  row.Title = titleOf(*rule, o, lib, libraryTitle);
  row.Detail = detailOf(*rule, o);
  row.LibraryID = rule->library ? lib : 0;
  row.ItemID = rule->item ? intOf(o, "itemId") : 0;
  return row;
}

std::string AnalysisTitle(std::string_view jobKind, std::string_view title) {
  std::string_view format = "Analyzed %s";
  if (jobKind == "intro") format = "Detected intro in %s";
  else if (jobKind == "credits") format = "Detected credits in %s";
  else if (jobKind == "chapters") format = "Generated chapter thumbnails for %s";
  else if (jobKind == "previews") format = "Generated preview thumbnails for %s";
  return fill(format, title);
}

// Accepts whichever form the number takes in the JSON. Fractions are cut toward zero, so 3.9 gives
// 3 and -3.9 gives -3, and values beyond int64 stop at its limits. Null, booleans, arrays and
// objects give 0.
int64_t AsInt64(const json::value* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64: return clampToInt64(static_cast<long double>(v->get_uint64()));
    case json::kind::double_: return clampToInt64(std::trunc(static_cast<long double>(v->get_double())));
    case json::kind::string: return leadingDecimal(v->get_string());
    default: return 0;
  }
}

// Returns Unix milliseconds, or 0 when the text doesn't match the layout exactly. The date, time
// and three millisecond digits fill positions 0 to 22, so the zone starts at 23 and the shortest
// valid text has 24 characters. That length test also makes the fixed indexes valid.
int64_t EventMillis(std::string_view at) {
  // 2026-03-07T09:05:03.042Z or 2026-03-07T09:05:03.042+01:00
  int year, month, day, hour, minute, second, millis;
  if (at.size() < 24 || !digits(at, 0, 4, year) || at[4] != '-' || !digits(at, 5, 2, month) || at[7] != '-' ||
      !digits(at, 8, 2, day) || (at[10] != 'T' && at[10] != 't') || !digits(at, 11, 2, hour) || at[13] != ':' ||
      !digits(at, 14, 2, minute) || at[16] != ':' || !digits(at, 17, 2, second) || at[19] != '.' ||
      !digits(at, 20, 3, millis))
    return 0;
  // timegm would carry excess values over, turning month 13 into January of the next year, so they
  // are refused first. Leap seconds written as 60 are refused too.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return 0;
  int offsetMinutes = 0;
  std::string_view zone = at.substr(23);
  if (zone != "Z" && zone != "z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zh) || zone[3] != ':' ||
        !digits(zone, 4, 2, zm) || zh > 23 || zm > 59)
      return 0;
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (zh * 60 + zm);
  }
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  time_t secs = ::timegm(&t);
  // timegm normalizes t in place: 30 February 2026 becomes 2 March, so tm_mday reads 2 instead of
  // 30.
  if (t.tm_mday != day) return 0;  // a day the month does not have
  // The offset is how far local time runs ahead of UTC, so it is subtracted. With +01:00 it is 60
  // minutes, and 09:05:03.042 becomes 08:05:03.042 UTC; with -05:30 it is -330, which adds 19800
  // seconds.
  return (int64_t(secs) - int64_t(offsetMinutes) * 60) * 1000 + millis;
}

}  // namespace orvo::activitylog
