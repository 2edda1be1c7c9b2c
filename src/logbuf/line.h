// The layout of one log-file line:
//   Mar 07, 2026 09:05:03.042 [scanner] WARN - [Req#1a] Probe failed path=/media/a.mkv err=EOF
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace orvo::logbuf {

// Appends one complete line (ending in a line feed) to buf. A zero time means now. The handler
// attributes carry their group prefix already; prefix ("a.b." or "") goes before the keys of the
// record's attributes; record may be null (banner lines). "err" and "error" are written last,
// "req" and "component" not at all (they are in the head), "block" as indented continuation lines.
void AppendLine(std::string& buf, base::Value::Time time, std::string_view component, int level, std::string_view req,
                std::string_view msg, const std::vector<base::Attr>& handlerAttrs, std::string_view prefix,
                const base::LogRecord* record);

// Calls leaf(fullKey, value) for each plain value of the attribute: lazy values resolved, groups
// expanded as key.member (an unnamed group lends its members to the prefix), empty keys skipped.
template <class Leaf>
void ForEachLeaf(std::string_view prefix, std::string_view key, const base::Value& raw, Leaf&& leaf) {
  base::Value value = raw.Resolved();
  if (const base::Group* g = value.AsGroup()) {
    std::string inner(prefix);
    if (!key.empty()) {
      inner.append(key);
      inner += '.';
    }
    for (const base::Attr& member : *g) ForEachLeaf(inner, member.key, member.value, leaf);
    return;
  }
  if (key.empty()) return;
  leaf(std::string(prefix).append(key), value);
}

// Appends " key=value" (groups as key.member, values quoted when they need it); nothing for an
// empty key.
void AppendAttr(std::string& buf, std::string_view key, const base::Value& value);

}  // namespace orvo::logbuf
