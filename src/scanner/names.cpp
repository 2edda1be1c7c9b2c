#include "scanner/names.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <vector>

#include "base/paths.h"
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

// The name patterns, compiled once. RE2's Perl classes are ASCII: \d is 0-9, \s is
// [\t\n\f\r ], \b is an ASCII word boundary. Whitespace runs ("\s+") are collapsed by
// CollapseSpace.
struct Patterns {
  RE2 providerTag{R"(\{(tmdb|imdb|tvdb)-([A-Za-z0-9]+)\}|\[(tmdb|imdb|tvdb)id-([A-Za-z0-9]+)\])"};
  RE2 bracketed{R"(\[[^\]]*\])"};
  RE2 emptyBrackets{R"(\(\s*\)|\[\s*\])"};
  RE2 releaseGroup{R"((\)|\])\s*-\s*[A-Za-z0-9.]{2,}\s*$)"};
  RE2 titleYear{R"(^(.*?)[\s._]*\(((?:19|20)\d{2})\)[\s._-]*$)"};
  RE2 yearToken{R"(^(?:19|20)\d{2}$)"};
  RE2 seasonEpisode{R"((?i)\bs(\d{1,3})[\s._-]*e(\d{1,4})(?:[\s._-]*(?:e|-)(\d{1,4}))?\b)"};
  RE2 seasonByEpisode{R"((?i)\b(\d{1,3})x(\d{1,4})\b)"};
  RE2 seasonFolder{R"((?i)^(?:season[\s._-]*(\d{1,3})|s(\d{1,3}))\b)"};
  RE2 releaseToken{
      R"((?i)^(\d{3,4}p|x26[45]|h\.?26[45]|hevc|bluray|blu-ray|web-?dl|webrip|hdtv|dvdrip|remux|proper|repack|aac\d*|ac3|dts(-hd)?|ddp?5\.1|truehd|atmos|10bit|hdr\d*|dv|sdr|amzn|nf|hmax|dsnp)$)"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Replaces every match of re; needs lists characters one of which every match holds, so that
// names without any of them skip the search.
void ReplaceAll(std::string& s, const RE2& re, std::string_view with, std::string_view needs) {
  if (s.find_first_of(needs) == std::string::npos) return;
  RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
}

// The submatches of one match: group 0 is the whole match; enough for every pattern here.
using Groups = std::array<re2::StringPiece, 5>;

// Runs re over text from pos; on a match fills groups.
bool Find(const RE2& re, std::string_view text, Groups& groups, std::size_t pos = 0) {
  groups.fill(re2::StringPiece());
  return re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups.data(),
                  re.NumberOfCapturingGroups() + 1);
}

bool Whole(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The decimal value of group i of a match; 0 when the group did not take part or does not parse.
int atoiAt(const Groups& groups, std::size_t i) {
  if (i >= groups.size() || groups[i].data() == nullptr) return 0;
  int v = 0;
  const char* b = groups[i].data();
  const char* e = b + groups[i].size();
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e ? v : 0;
}

bool HasDotOrUnderscore(std::string_view s) { return s.find_first_of("._") != std::string_view::npos; }

void DotsToSpaces(std::string& s) {
  for (char& c : s) {
    if (c == '.' || c == '_') c = ' ';
  }
}

// Provider ids from the tags of a name; a later tag for the same provider wins.
std::map<std::string, std::string> ProviderIDs(std::string_view name) {
  std::map<std::string, std::string> ids;
  if (name.find_first_of("{[") == std::string_view::npos) return ids;
  Groups m;
  for (std::size_t pos = 0; pos <= name.size() && Find(P().providerTag, name, m, pos);) {
    if (m[1].data() != nullptr) {
      ids[std::string(m[1])] = std::string(m[2]);
    } else {
      ids[std::string(m[3])] = std::string(m[4]);
    }
    pos = static_cast<std::size_t>(m[0].data() - name.data()) + m[0].size();
  }
  return ids;
}

// Tags and bracketed groups become blanks (the common first step of film and episode names).
std::string WithoutTags(std::string_view name) {
  std::string s(name);
  ReplaceAll(s, P().providerTag, " ", "{[");
  ReplaceAll(s, P().bracketed, " ", "[");
  return s;
}

std::optional<int> YearOf(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

std::vector<std::string_view> SplitDotted(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.' || s[i] == '_') {
      if (i > start) fields.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

}  // namespace

std::string cleanup(std::string_view s) {
  std::string t = CollapseSpace(s);
  static constexpr std::string_view kEnDash = "\xE2\x80\x93";
  // Byte length of the trimmed character at the front or the back of v, 0 when there is none.
  auto trimmable = [](std::string_view v, bool front) -> std::size_t {
    char c = front ? v.front() : v.back();
    if (c == ' ' || c == '-' || c == '.' || c == '_') return 1;
    return (front ? v.starts_with(kEnDash) : v.ends_with(kEnDash)) ? kEnDash.size() : 0;
  };
  std::string_view v(t);
  for (std::size_t n; !v.empty() && (n = trimmable(v, true)) > 0;) v.remove_prefix(n);
  for (std::size_t n; !v.empty() && (n = trimmable(v, false)) > 0;) v.remove_suffix(n);
  return std::string(v);
}

NameParse parseOne(std::string_view name) {
  NameParse r;
  r.ids = ProviderIDs(name);
  std::string s = WithoutTags(name);
  ReplaceAll(s, P().emptyBrackets, " ", "([");
  ReplaceAll(s, P().releaseGroup, "\\1", ")]");
  std::string cleaned(TrimSpace(s));

  std::string title, year;
  if (cleaned.find(')') != std::string::npos && RE2::FullMatch(cleaned, P().titleYear, &title, &year)) {
    if (title.find(' ') == std::string::npos && HasDotOrUnderscore(title)) DotsToSpaces(title);
    title = cleanup(title);
    if (!title.empty()) {
      r.title = std::move(title);
      r.year = YearOf(year);
      return r;
    }
  }
  if (cleaned.find(' ') != std::string::npos || !HasDotOrUnderscore(cleaned)) {
    r.title = cleanup(cleaned);
    return r;
  }
  // A dotted or underscored release name: the last year field (never the first field) ends
  // the title, and what follows it (resolution, codec, group) goes.
  std::vector<std::string_view> fields = SplitDotted(cleaned);
  for (std::size_t i = fields.size(); i-- > 1;) {
    if (Whole(P().yearToken, fields[i])) {
      r.title = cleanup(JoinWords({fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i)}, " "));
      r.year = YearOf(fields[i]);
      return r;
    }
  }
  r.title = cleanup(JoinWords(fields, " "));
  return r;
}

NameParse ParseMovieName(std::string_view file, std::string_view folder) {
  NameParse f = parseOne(file);
  if (folder.empty()) return f;
  NameParse d = parseOne(folder);
  if (d.year && !d.title.empty()) {
    for (auto& [provider, id] : f.ids) d.ids[provider] = id;
    return d;
  }
  for (auto& [provider, id] : d.ids) f.ids.emplace(provider, id);
  if (f.title.empty()) {
    d.ids = std::move(f.ids);
    return d;
  }
  return f;
}

std::string_view StemOf(std::string_view path) {
  std::string_view base = base::PathBase(path);
  base.remove_suffix(base::PathExt(base).size());
  return base;
}

NameParse ParseMovieFile(std::string_view path) { return parseOne(StemOf(path)); }

NameParse ParseShowFolder(std::string_view folder) { return parseOne(folder); }

EpisodeParse ParseEpisodeName(std::string_view name) {
  std::string s = WithoutTags(name);
  Groups m;
  EpisodeParse r;
  if (Find(P().seasonEpisode, s, m)) {
    r.season = atoiAt(m, 1);
    r.episode = atoiAt(m, 2);
    r.lastEpisode = atoiAt(m, 3);
  } else if (Find(P().seasonByEpisode, s, m)) {
    r.season = atoiAt(m, 1);
    r.episode = atoiAt(m, 2);
  } else {
    return r;
  }
  std::size_t end = static_cast<std::size_t>(m[0].data() - s.data()) + m[0].size();
  r.title = episodeTitleAfter(std::string_view(s).substr(end));
  r.lastEpisode = std::max(r.lastEpisode, r.episode);
  r.ok = true;
  return r;
}

std::string episodeTitleAfter(std::string_view rest) {
  std::size_t start = rest.find_first_not_of(" ._-");
  if (start == std::string_view::npos) return "";
  std::string text(rest.substr(start));
  if (text.find(' ') == std::string::npos && HasDotOrUnderscore(text)) DotsToSpaces(text);
  std::vector<std::string_view> kept;
  for (std::string_view word : Fields(text)) {
    if (Whole(P().releaseToken, word)) break;
    kept.push_back(word);
  }
  return cleanup(JoinWords(kept, " "));
}

SeasonFolder ParseSeasonFolder(std::string_view name) {
  std::string_view s = TrimSpace(name);
  if (LowerASCII(s) == "specials") return {0, true};
  Groups m;
  if (!Find(P().seasonFolder, s, m)) return {};
  // At most three digits: they always parse.
  return {atoiAt(m, m[1].data() != nullptr ? 1 : 2), true};
}

std::string_view BeforeEpisodeMarker(std::string_view name) {
  Groups m;
  if (!Find(P().seasonEpisode, name, m)) return name;
  return name.substr(0, static_cast<std::size_t>(m[0].data() - name.data()));
}

}  // namespace orvo::scanner
