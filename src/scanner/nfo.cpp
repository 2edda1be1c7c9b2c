/*
 * Turns the bytes of an NFO document into one NFO record, or an error saying why nothing could be
 * read. parseNFO drives the work: input without a tag span is searched for provider links alone,
 * otherwise decodeNFOBlocks settles the character encoding, parses the XML and flattens its
 * top-level elements into NFOBlocks. parseNFO then picks one block and reads its fields through
 * small converters for numbers, dates and trimmed text. Provider ids come from several places in
 * falling order of precedence, and setIfMissing keeps a weaker source from replacing a stronger
 * one. No state outlives a call except constant patterns and one empty string.
 */
#include "scanner/nfo.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "base/text.h"
#include "scanner/strings.h"

namespace orvo::scanner {

namespace {

// Sorts elements without a readable episode number behind ordinarily numbered ones when parseNFO
// looks for the lowest episode.
constexpr int64_t notANumber = int64_t(1) << 30;

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> fromWindows1252(std::string_view in) {
  // ICU takes lengths as int32_t. The largest size let through, 715827882, needs a buffer of 3 *
  // 715827882 + 1 = 2147483647 bytes, which is exactly the int32_t maximum.
  if (in.size() > std::size_t(std::numeric_limits<int32_t>::max() / 3)) return base::Fail("NFO text too large");
  UErrorCode status = U_ZERO_ERROR;
  // Every Windows-1252 byte becomes at most three UTF-8 bytes.
  std::string out(in.size() * 3 + 1, '\0');
  int32_t n =
      ucnv_convert("UTF-8", "windows-1252", out.data(), int32_t(out.size()), in.data(), int32_t(in.size()), &status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("windows-1252 conversion: {}", u_errorName(status)));
  // ucnv_convert returns the length without the terminating NUL, so this also cuts off the spare
  // byte reserved for it.
  out.resize(std::size_t(n));
  return out;
}

// The character data directly inside an element (text and CDATA, not that of its children).
std::string ownText(const pugi::xml_node& n) {
  std::string s;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

// Flattens one element a single level deep. Genres and unique ids may repeat and are collected in
// document order; for other names try_emplace lets the first child win, so a second <title> is
// ignored. Names are matched with their case as written.
NFOBlock blockOf(const pugi::xml_node& el) {
  NFOBlock b;
  b.name = el.name();
  for (const pugi::xml_node& c : el.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string name = c.name();
    if (name == "genre") {
      b.genres.push_back(ownText(c));
    } else if (name == "uniqueid") {
      b.uniqueIDs.push_back({c.attribute("type").value(), c.attribute("default").value(), ownText(c)});
    } else {
      b.fields.try_emplace(name, ownText(c));
    }
  }
  return b;
}

struct Parsed {
  pugi::xml_document doc;
  pugi::xml_parse_result result;
};

// parse_fragment accepts several top-level elements, which multi-episode files need, and
// parse_declaration keeps the declaration node that declaredEncoding looks for. The encoding is
// fixed to UTF-8 because the caller has already checked or converted the bytes. Loading discards
// an earlier tree, so the same Parsed can be filled twice.
void parseXML(Parsed& p, const std::string& text) {
  p.result =
      p.doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration,
                        pugi::encoding_utf8);
}

// The encoding named by the XML declaration, trimmed and lower-cased; "" when none.
std::string declaredEncoding(const pugi::xml_document& doc) {
  for (const pugi::xml_node& c : doc.children()) {
    if (c.type() == pugi::node_declaration) return LowerASCII(TrimSpace(c.attribute("encoding").value()));
    if (c.type() == pugi::node_element) break;
  }
  return "";
}

// The Latin-1 names count too: Windows-1252 differs from ISO-8859-1 only in bytes 0x80 to 0x9F,
// where the latter has control codes.
bool isWindows1252Name(std::string_view enc) {
  return enc == "cp1252" || enc == "latin1" || enc == "windows-1252" || enc == "iso-8859-1";
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// RE2 wants its own string piece.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

const std::string& NFOBlock::Field(const std::string& key) const {
  // A static string gives the returned reference something that outlives the call when the key is
  // absent.
  static const std::string empty;
  auto it = fields.find(key);
  return it == fields.end() ? empty : it->second;
}

void setIfMissing(std::map<std::string, std::string>& ids, const std::string& key, std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty() || ids.contains(key)) return;
  ids.emplace(key, std::string(v));
}

// from_chars accepts neither blanks nor a leading plus, so both are removed first. " +7 " gives 7,
// while "12a", an empty text and a number too large for int64_t give the fallback.
int64_t atoiOr(std::string_view text, int64_t fallback) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

// Recognises a form by its length and separators, and checks only the year for digits.
// "1999-12-24T20:00" gives "1999-12-24", "24/12/1999" gives the same, and "1999" becomes
// "1999-01-01".
std::string isoDate(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-' && isDigits(s.substr(0, 4))) return std::string(s.substr(0, 10));
  if (s.size() == 10 && s[2] == '/' && s[5] == '/' && isDigits(s.substr(6, 4))) {
    return fmt::format("{}-{}-{}", s.substr(6, 4), s.substr(3, 2), s.substr(0, 2));
  }
  if (s.size() == 4 && isDigits(s)) return std::string(s) + "-01-01";
  return "";
}

// Links are tried first and the first link of each provider counts. The "key: id" pairs then only
// fill gaps, so a tmdb link beats a "tmdb=12" elsewhere in the text.
std::map<std::string, std::string> providerIDsFromText(std::string_view text) {
  static const RE2 tmdb(R"(themoviedb\.org/(?:movie|tv)/(\d+))");
  static const RE2 imdb(R"(imdb\.com/title/(tt\d+))");
  static const RE2 tvdb(R"(thetvdb\.com/(?:\?tab=series&id=|series/[^/\s]+/|dereferrer/series/)?(\d{2,}))");
  static const RE2 keyValue(R"((?i)\b(tmdb|imdb|tvdb)\s*[:=]\s*(tt\d+|\d+))");
  std::map<std::string, std::string> ids;
  re2::StringPiece id;
  if (RE2::PartialMatch(piece(text), tmdb, &id)) ids["tmdb"] = std::string(id);
  if (RE2::PartialMatch(piece(text), imdb, &id)) ids["imdb"] = std::string(id);
  if (RE2::PartialMatch(piece(text), tvdb, &id)) ids["tvdb"] = std::string(id);
  re2::StringPiece rest = piece(text);
  re2::StringPiece key;
  while (RE2::FindAndConsume(&rest, keyValue, &key, &id)) setIfMissing(ids, LowerASCII(key), id);
  return ids;
}

base::Result<std::vector<NFOBlock>> decodeNFOBlocks(std::string_view xml) {
  std::string text(xml);
  bool converted = false;
  if (!base::ValidUTF8(text)) {
    auto utf8 = fromWindows1252(text);
    if (!utf8) return base::Fail(utf8.error());
    text = std::move(*utf8);
    converted = true;
  }
  Parsed p;
  parseXML(p, text);
  // Text that was converted above must not be converted again, or its accented letters would be
  // garbled.
  if (!converted && isWindows1252Name(declaredEncoding(p.doc))) {
    // The declaration wins over bytes that merely look like UTF-8.
    auto utf8 = fromWindows1252(text);
    if (!utf8) return base::Fail(utf8.error());
    text = std::move(*utf8);
    parseXML(p, text);
  }
  std::vector<NFOBlock> blocks;
  for (const pugi::xml_node& c : p.doc.children()) {
    if (c.type() == pugi::node_element) blocks.push_back(blockOf(c));
  }
  // pugixml keeps the nodes it read before an error, so a damaged file fails only when no element
  // came out of it. A clean parse without elements returns an empty list, which parseNFO rejects.
  if (blocks.empty() && !p.result) {
    return base::Fail(fmt::format("XML syntax error at offset {}: {}", p.result.offset, p.result.description()));
  }
  return blocks;
}

base::Result<NFO> parseNFO(std::string_view data, std::string_view wantRoot, int64_t wantEpisode) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string_view text = TrimSpace(data);
  if (text.empty()) return base::Fail("empty file");

  NFO nfo;
  std::size_t first = text.find('<');
  std::size_t last = text.rfind('>');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    nfo.ExternalIDs = providerIDsFromText(text);
    if (nfo.ExternalIDs.empty()) return base::Fail("no provider link found");
    return nfo;
  }

  // Only the span from the first "<" to the last ">" is parsed as XML; links on lines after it are
  // picked up at the end.
  auto blocks = decodeNFOBlocks(text.substr(first, last - first + 1));
  if (!blocks) return base::Fail(blocks.error());
  if (blocks->empty()) return base::Fail("no root element");
  const std::string root = blocks->front().name;
  if (!wantRoot.empty() && root != wantRoot) return base::Fail(fmt::format("root <{}>, want <{}>", root, wantRoot));
  if (root != "movie" && root != "tvshow" && root != "season" && root != "episodedetails") {
    return base::Fail(fmt::format("unknown root <{}>", root));
  }
  const bool episode = root == "episodedetails";

  // A multi-episode file describes each episode in an element of its own.
  const NFOBlock* el = &blocks->front();
  if (episode && blocks->size() > 1) {
    const NFOBlock* wanted = nullptr;
    const NFOBlock* lowest = nullptr;
    int64_t lowestNum = 0;
    for (const NFOBlock& b : *blocks) {
      if (b.name != root) continue;
      // The two fallbacks differ on purpose: a missing number ranks last for the lowest episode,
      // and as -1 it can never equal a positive wantEpisode. With episodes 4 and 3 and wantEpisode
      // 7, nothing matches and episode 3 is taken; on equal numbers the earlier element stays.
      int64_t num = atoiOr(b.Field("episode"), notANumber);
      if (wantEpisode > 0 && !wanted && atoiOr(b.Field("episode"), -1) == wantEpisode) wanted = &b;
      if (!lowest || num < lowestNum) {
        lowest = &b;
        lowestNum = num;
      }
    }
    el = wanted ? wanted : lowest;
  }

  nfo.Title = trimmed(el->Field("title"));
  nfo.SortTitle = trimmed(el->Field("sorttitle"));
  nfo.Summary = trimmed(el->Field("plot"));
  if (nfo.Summary.empty()) nfo.Summary = trimmed(el->Field("outline"));
  nfo.Tagline = trimmed(el->Field("tagline"));
  nfo.ContentRating = trimmed(el->Field("mpaa"));
  nfo.Studio = trimmed(el->Field("studio"));

  // The first key with any text decides. If that text is no readable date, AirDate stays empty and
  // later keys are not tried.
  std::vector<std::string> dateKeys = episode ? std::vector<std::string>{"aired", "premiered"}
                                              : std::vector<std::string>{"premiered", "releasedate", "aired"};
  for (const std::string& k : dateKeys) {
    std::string v = trimmed(el->Field(k));
    if (v.empty()) continue;
    nfo.AirDate = isoDate(v);
    break;
  }
  if (!episode) nfo.ReleaseDate = nfo.AirDate;

  // A year outside 1801 to 2999, such as the 0 of a missing field, gives way to the year of
  // AirDate.
  int64_t year = atoiOr(el->Field("year"), 0);
  if (year >= 1801 && year <= 2999) {
    nfo.Year = year;
  } else if (!nfo.AirDate.empty()) {
    nfo.Year = atoiOr(std::string_view(nfo.AirDate).substr(0, 4), 0);
  }

  // Splits only at a slash with blanks around it: "Action / Drama" gives two genres,
  // "Action/Drama" stays one. Empty pieces are dropped.
  for (const std::string& g : el->genres) {
    std::string_view rest = g;
    for (;;) {
      std::size_t cut = rest.find(" / ");
      std::string_view piece = TrimSpace(rest.substr(0, cut));
      if (!piece.empty()) nfo.Genres.emplace_back(piece);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 3);
    }
  }

  int64_t ep = atoiOr(el->Field("episode"), -1);
  if (ep >= 0) nfo.Episode = ep;

  auto& ids = nfo.ExternalIDs;
  for (const auto& u : el->uniqueIDs) {
    std::string type = LowerASCII(TrimSpace(u.type));
    std::string id = trimmed(u.id);
    if ((type != "imdb" && type != "tmdb" && type != "tvdb") || id.empty()) continue;
    // The first id of a provider stands unless a later one is marked as default, which replaces
    // it.
    if (!ids.contains(type) || LowerASCII(u.isDefault) == "true") ids[type] = id;
  }
  setIfMissing(ids, "tmdb", el->Field("tmdbid"));
  setIfMissing(ids, "imdb", el->Field("imdbid"));
  setIfMissing(ids, "tvdb", el->Field("tvdbid"));
  // A bare <id> does not name its provider, so its form and the root element decide, and only if
  // no more explicit source gave that id.
  std::string id = trimmed(el->Field("id"));
  if (id.starts_with("tt")) {
    setIfMissing(ids, "imdb", id);
  } else if (root == "tvshow" && isDigits(id)) {
    setIfMissing(ids, "tvdb", id);
  }
  for (const auto& [k, v] : providerIDsFromText(text.substr(last + 1))) setIfMissing(ids, k, v);
  return nfo;
}

}  // namespace orvo::scanner
