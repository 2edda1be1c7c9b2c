// Library settings and provider chains: defaults, validation and their stored JSON forms.
#include <boost/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "store/library.h"

namespace orvo::store {

// Works on a copy, so the receiver keeps its unset fields. The flags are tested for presence, not
// for their value: an explicit false survives and only an absent flag becomes true. Unknown
// strings pass through unchanged; rejecting them is left to Validate.
LibrarySettings LibrarySettings::Normalize() const {
  LibrarySettings s = *this;
  if (s.Visibility.empty()) s.Visibility = "default";
  if (s.EpisodeSorting.empty()) s.EpisodeSorting = "oldest";
  if (!s.UseLocalAssets) s.UseLocalAssets = true;
  if (!s.ReadNfo) s.ReadNfo = true;
  return s;
}

// Empty strings pass because Normalize later turns them into defaults. Visibility is checked
// first, so when both fields are bad only its message is returned.
base::Result<void> LibrarySettings::Validate() const {
  if (!Visibility.empty() && Visibility != "default" && Visibility != "excludeHome" &&
      Visibility != "excludeHomeSearch") {
    return base::Fail("visibility " + base::Quote(Visibility) + ": want default, excludeHome or excludeHomeSearch");
  }
  if (!EpisodeSorting.empty() && EpisodeSorting != "oldest" && EpisodeSorting != "newest") {
    return base::Fail("episodeSorting " + base::Quote(EpisodeSorting) + ": want oldest or newest");
  }
  return {};
}

// Normalizing first guarantees that both optional flags hold a value, which the dereferences below
// rely on.
std::string encodeSettings(const LibrarySettings& in) {
  LibrarySettings s = in.Normalize();
  boost::json::object o;
  o["visibility"] = s.Visibility;
  o["useOriginalTitles"] = s.UseOriginalTitles;
  o["episodeSorting"] = s.EpisodeSorting;
  o["useLocalAssets"] = *s.UseLocalAssets;
  o["readNfo"] = *s.ReadNfo;
  return base::WriteJSON(o);
}

// Never reports bad input: text that does not parse, or is not an object, yields the defaults. A
// key of the wrong type counts as missing, so {"readNfo":"no"} gives ReadNfo = true.
LibrarySettings parseSettings(std::string_view text) {
  LibrarySettings s;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.get_object();
    auto str = [&](const char* key, std::string& out) {
      if (auto* f = o.if_contains(key); f && f->is_string()) out = std::string(f->get_string());
    };
    auto flag = [&](const char* key) -> std::optional<bool> {
      if (auto* f = o.if_contains(key); f && f->is_bool()) return f->get_bool();
      return std::nullopt;
    };
    str("visibility", s.Visibility);
    str("episodeSorting", s.EpisodeSorting);
    s.UseOriginalTitles = flag("useOriginalTitles").value_or(false);
    s.UseLocalAssets = flag("useLocalAssets");
    s.ReadNfo = flag("readNfo");
  }
  return s.Normalize();
}

std::string encodeChain(const std::vector<std::string>& chain) {
  boost::json::array a;
  for (const auto& c : chain) a.emplace_back(c);
  return base::WriteJSON(a);
}

std::vector<std::string> parseChain(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) {
    // One element that is not a string discards the whole chain, so callers get either the
    // complete list or an empty one.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace orvo::store
