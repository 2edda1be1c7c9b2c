// Reads by declared preference: the declared default stands in for a missing, empty or
// unreadable value, and the table shows each declaration as its stored form.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pref_map.h"
#include "prefs/keys.h"
#include "prefs/table.h"

using namespace orvo;

namespace {

// Reads each preference first with nothing stored, then with stored text, and both passes share
// one map, so the first four checks must stay ahead of the set calls.
TEST(PrefsReader, DeclaredDefaultsUnlessAValueIsStored) {
  orvo::testing::PrefMap stored;
  base::Context ctx;
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeQuality), "balanced");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeThrottleSeconds), 60);
  EXPECT_TRUE(stored.Get(ctx, prefs::kDebugLogging));
  EXPECT_FALSE(stored.Get(ctx, prefs::kVerboseLogging));

  stored.set("transcodeQuality", "max");
  // "soon" holds no number, so the read below falls back to the declared 60.
  stored.set("transcodeThrottleSeconds", "soon");
  // Each flag is stored as the opposite of its declared default, so neither check below can pass
  // on the default alone.
  stored.set("debugLogging", "0");
  stored.set("verboseLogging", "true");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeQuality), "max");
  EXPECT_EQ(stored.Get(ctx, prefs::kTranscodeThrottleSeconds), 60);
  EXPECT_FALSE(stored.Get(ctx, prefs::kDebugLogging));
  EXPECT_TRUE(stored.Get(ctx, prefs::kVerboseLogging));
}

TEST(PrefsReader, CallersDefaultOnlyThroughGetOr) {
  orvo::testing::PrefMap stored;
  base::Context ctx;
  EXPECT_EQ(stored.Get(ctx, prefs::kManualPublicPort), 41400);
  // The caller's 32400 displaces the declared 41400 only while nothing is stored; once "5000" is
  // there, the same call gives 5000.
  EXPECT_EQ(stored.GetOr(ctx, prefs::kManualPublicPort, 32400), 32400);
  stored.set("manualPublicPort", "5000");
  EXPECT_EQ(stored.GetOr(ctx, prefs::kManualPublicPort, 32400), 5000);
}

// The declarations as written in prefs/keys.h, read from the source: every "inline constexpr"
// there is a preference or a list of accepted values.
struct Declared {
  std::string type, name;
  std::map<std::string, std::string> fields;  // ".def" -> "72", as written
};
struct DeclaredKeys {
  std::vector<Declared> prefs;
  std::map<std::string, std::vector<std::string>> lists;  // name -> values as written
  std::vector<std::string> unknown;                       // declarations of another form
};

// The casts are needed because std::isspace is undefined for a negative char. Text made of blanks
// alone gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The comma-separated items between braces (no item holds a comma).
std::vector<std::string> items(std::string_view body) {
  std::vector<std::string> out;
  // For " 1, 2," the items are 1 and 2, then from is 6, equal to the size, and the blank rest is
  // dropped. With no comma left, min turns npos into the size, so from ends up past it and the
  // loop stops.
  for (std::size_t from = 0; from <= body.size();) {
    std::size_t comma = std::min(body.find(',', from), body.size());
    if (std::string item = trim(body.substr(from, comma - from)); !item.empty()) out.push_back(item);
    from = comma + 1;
  }
  return out;
}

DeclaredKeys readDeclarations() {
  // A file that cannot be opened gives empty text and so no declarations; the count check in
  // RowsCarryTheDeclarations catches that.
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/src/prefs/keys.h");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  DeclaredKeys out;
  constexpr std::string_view kMark = "inline constexpr ";
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
    std::size_t open = text.find('{', at), close = text.find("};", at);
    std::string head = trim(std::string_view(text).substr(at + kMark.size(), open - at - kMark.size()));
    std::string body = text.substr(open + 1, close - open - 1);
    // "IntPref kName" splits into IntPref and kName. A list's head ends in "[] =", so this split
    // is useless for it, and the branch below takes the name from the head again.
    std::size_t space = head.rfind(' ');
    std::string type = head.substr(0, space), name = head.substr(space + 1);
    if (head.ends_with("[] =")) {
      std::string listName = head.substr(0, head.size() - 4);
      out.lists[listName.substr(listName.rfind(' ') + 1)] = items(body);
    } else if (type.ends_with("Pref") && name.starts_with("k")) {
      Declared d{type, name, {}};
      for (const std::string& item : items(body)) {
        std::size_t eq = item.find('=');
        // ".def = 60" becomes .def and 60. An item without = is stored whole as both key and
        // value, since npos + 1 wraps to 0, and the known-field check then reports it.
        d.fields[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
      }
      out.prefs.push_back(std::move(d));
    } else {
      // Kept rather than skipped, so that a new form of declaration fails the test instead of
      // going unchecked.
      out.unknown.push_back(head);
    }
  }
  return out;
}

// Drops the first and last characters once the text opens with a quote: "max" loses its quotes,
// while 60 comes back as it is.
std::string unquoted(const std::string& s) { return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s; }

// Every declaration has its row, in declaration order, carrying the declared kind, default, range,
// accepted values, check and empty-text rule; the table has no other rows.
TEST(PrefTable, RowsCarryTheDeclarations) {
  DeclaredKeys declared = readDeclarations();
  EXPECT_TRUE(declared.unknown.empty()) << "declarations this test cannot read: " << declared.unknown.front();
  // Without this stop, an empty list would let the loop below run zero times and compare nothing.
  ASSERT_GT(declared.prefs.size(), 40u) << "keys.h was not read";
  const auto& table = prefs::PrefTable();
  std::map<std::string, prefs::PrefCheck> checks;  // each check name stands for one check
  std::size_t n = 0;
  for (const Declared& d : declared.prefs) {
    SCOPED_TRACE(d.name);
    auto field = [&](const std::string& f, std::string def = "") {
      auto it = d.fields.find(f);
      return it == d.fields.end() ? def : it->second;
    };
    for (const auto& [f, v] : d.fields)
      EXPECT_TRUE(
          std::set<std::string>({".key", ".def", ".min", ".max", ".allowed", ".check", ".skipEmpty"}).contains(f))
          << "a field this test does not know: " << f;
    std::string key = unquoted(field(".key"));
    const prefs::PrefSpec* row = prefs::FindPref(key);
    ASSERT_NE(row, nullptr) << "no row for " << key;
    // A table shorter than the declarations compares as an empty key here instead of being read
    // past its end.
    EXPECT_EQ(n < table.size() ? table[n].key : "", key) << "row " << n << " is out of declaration order";
    ++n;

    std::vector<std::string> allowed;
    if (auto list = field(".allowed"); !list.empty()) {
      // Must come before the lookup, as operator[] would add an empty list under an unknown name.
      ASSERT_TRUE(declared.lists.contains(list)) << list;
      allowed = declared.lists[list];
    }
    auto optional = [&](const std::string& f) {
      auto v = field(f);
      // A bound left out stays nullopt, which differs from a declared 0.
      return v.empty() ? std::nullopt : std::optional<int64_t>(std::stoll(v));
    };
    if (d.type == "IntPref") {
      EXPECT_EQ(row->kind, prefs::PrefKind::Int);
      // An IntPref without .def is expected to store "0".
      EXPECT_EQ(row->def, field(".def", "0"));
      EXPECT_EQ(row->min, optional(".min"));
      EXPECT_EQ(row->max, optional(".max"));
      std::vector<std::string> rowAllowed;
      for (int64_t v : row->allowedInts) rowAllowed.push_back(std::to_string(v));
      EXPECT_EQ(rowAllowed, allowed);
    } else if (d.type == "BoolPref") {
      EXPECT_EQ(row->kind, prefs::PrefKind::Bool);
      EXPECT_EQ(row->def, field(".def") == "true" ? "1" : "0");
    } else if (d.type == "StrPref") {
      EXPECT_EQ(row->kind, prefs::PrefKind::String);
      EXPECT_EQ(row->def, unquoted(field(".def")));
      std::vector<std::string> rowAllowed;
      // Quotes go back on because the list's items were kept as written in the source.
      for (std::string_view v : row->allowed) rowAllowed.push_back("\"" + std::string(v) + "\"");
      EXPECT_EQ(rowAllowed, allowed);
    } else {
      EXPECT_EQ(d.type, "SecretPref");
      EXPECT_EQ(row->kind, prefs::PrefKind::Secret);
      EXPECT_EQ(row->def, "");
    }
    EXPECT_EQ(row->skipEmpty, field(".skipEmpty") == "true");
    // try_emplace keeps the check of the first row seen under a name, and later rows with that
    // name must match it. The set below tests the reverse, that no two names share a check.
    auto seen = checks.try_emplace(field(".check", "PrefCheck::None"), row->check).first;
    EXPECT_EQ(seen->second, row->check) << seen->first << " stands for two checks";
  }
  EXPECT_EQ(checks["PrefCheck::None"], prefs::PrefCheck::None);
  std::set<prefs::PrefCheck> distinct;
  for (const auto& [name, check] : checks)
    EXPECT_TRUE(distinct.insert(check).second) << name << " gives another's check";
  // Each declaration has found its row by now, so equal counts rule out extra rows.
  EXPECT_EQ(table.size(), declared.prefs.size()) << "rows that no declaration has";
}

}  // namespace
