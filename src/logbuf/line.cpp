/*
 * Lays out log lines as text appended to a caller's buffer. AppendLine writes the time, component,
 * level and request tag, then the escaped message, and then sorts attributes by role: plain ones
 * go out at once, errors wait until after them, and blocks come last on indented lines. Groups and
 * lazy values are unfolded by ForEachLeaf on the way.
 */
#include "logbuf/line.h"

#include <ctime>

#include "base/text.h"
#include "logbuf/level.h"

namespace orvo::logbuf {

namespace {

constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fills from the right, so 7 at width 2 gives "07". The value must not be negative, the width may
// not exceed the 8 bytes of digits, and higher digits that do not fit are cut off.
void appendDigits(std::string& buf, int value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = char('0' + value % 10);
    value /= 10;
  }
  buf.append(digits, std::size_t(width));
}

// "Mar 07, 2026 09:05:03" in UTC.
std::string secondText(int64_t secs) {
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so threads writing lines at once do not share a result.
  gmtime_r(&tt, &tm);
  std::string text(months[tm.tm_mon]);
  text += ' ';
  appendDigits(text, tm.tm_mday, 2);
  text += ", ";
  appendDigits(text, tm.tm_year + 1900, 4);
  text += ' ';
  appendDigits(text, tm.tm_hour, 2);
  text += ':';
  appendDigits(text, tm.tm_min, 2);
  text += ':';
  appendDigits(text, tm.tm_sec, 2);
  return text;
}

// "Mar 07, 2026 09:05:03.042" in UTC. Lines come many a second, so each thread keeps the text
// of the last second it wrote.
void appendTime(std::string& buf, base::Value::Time t) {
  if (t == base::Value::Time{}) t = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 ms gives second -1 and leaves 999 for the fraction,
  // where plain division would give second 0 and a negative remainder.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  thread_local int64_t lastSecs = 0;
  // The starting text matches lastSecs = 0, so the cache is already valid on a thread's first
  // line.
  thread_local std::string lastText = secondText(0);
  if (secs != lastSecs) {
    lastText = secondText(secs);
    lastSecs = secs;
  }
  buf += lastText;
  buf += '.';
  appendDigits(buf, int(ms - secs * 1000), 3);
}

// The message on one line: line feeds and carriage returns escaped, every other byte as is.
void appendEscaped(std::string& buf, std::string_view msg) {
  for (;;) {
    std::size_t at = msg.find_first_of("\n\r");
    buf.append(msg.substr(0, at));
    if (at == std::string_view::npos) return;
    // Writes a backslash and a letter, two visible characters, so a message cannot begin a new
    // line in the file.
    buf += msg[at] == '\n' ? "\\n" : "\\r";
    msg.remove_prefix(at + 1);
  }
}

void appendPrefixed(std::string& buf, std::string_view prefix, std::string_view key, const base::Value& raw) {
  ForEachLeaf(prefix, key, raw, [&](const std::string& fullKey, const base::Value& value) {
    buf += ' ';
    buf += fullKey;
    buf += '=';
    std::string text = value.Text();
    if (base::NeedsQuote(text)) {
      buf += '"';
      base::AppendQuotedBody(buf, text);
      buf += '"';
    } else {
      buf += text;
    }
  });
}

// Each non-empty line of the text as a line feed, four blanks and the line.
void appendBlock(std::string& buf, const base::Value& value) {
  std::string text = value.Resolved().Text();
  std::size_t start = 0;
  // Runs of line feeds yield no blank lines: "a\n\nb" writes only "a" and "b". With no further
  // line feed, nl becomes the text's size, so start moves past it and the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) {
      buf += "\n    ";
      buf.append(text, start, nl - start);
    }
    start = nl + 1;
  }
}

enum class Role { plain, held, head, block };

// Matches the whole key only, so an attached "http.err" is plain and stays in its place.
Role roleOf(std::string_view key) {
  if (key == "err" || key == "error") return Role::held;
  if (key == "req" || key == "component") return Role::head;
  if (key == "block") return Role::block;
  return Role::plain;
}

}  // namespace

void AppendAttr(std::string& buf, std::string_view key, const base::Value& value) {
  appendPrefixed(buf, "", key, value);
}

// Appends without clearing buf, so the caller must pass an empty buffer to get a single line.
void AppendLine(std::string& buf, base::Value::Time time, std::string_view component, int level, std::string_view req,
                std::string_view msg, const std::vector<base::Attr>& handlerAttrs, std::string_view prefix,
                const base::LogRecord* record) {
  appendTime(buf, time);
  buf += " [";
  buf.append(component.empty() ? std::string_view("server") : component);
  buf += "] ";
  buf.append(LevelUpper(level));
  buf += " - ";
  if (!req.empty()) {
    buf += "[Req#";
    buf.append(req);
    buf += "] ";
  }
  appendEscaped(buf, msg);

  // Held-back attributes are few; pointers avoid copying values.
  std::vector<const base::Attr*> held, blocks;
  auto route = [&](const base::Attr& a, std::string_view keyPrefix, bool special) {
    switch (special ? roleOf(a.key) : Role::plain) {
      case Role::plain: appendPrefixed(buf, keyPrefix, a.key, a.value); break;
      case Role::held: held.push_back(&a); break;
      case Role::head: break;
      case Role::block: blocks.push_back(&a); break;
    }
  };
  // Attached keys include their group prefix, so roleOf can be applied to all of them. Record keys
  // do not, so they get special treatment only when prefix is empty: under "a." an "err" is
  // written in place as "a.err".
  for (const base::Attr& a : handlerAttrs) route(a, "", true);
  if (record) {
    for (const base::Attr& a : record->attrs) route(a, prefix, prefix.empty());
  }
  // Record attributes are held back only while no group is open, so none needs a prefix.
  for (const base::Attr* a : held) appendPrefixed(buf, "", a->key, a->value);
  for (const base::Attr* b : blocks) appendBlock(buf, b->value);
  // Blocks start with their own line feed, so this single one closes the line with or without
  // them.
  buf += '\n';
}

}  // namespace orvo::logbuf
