#include "lang/normalize.h"

#include <unicode/localebuilder.h>
#include <unicode/locid.h>

#include <array>
#include <utility>

#include "lang/iso639.h"

namespace orvo::lang {

namespace {

// English language names seen in file names and track titles, and their tags.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> names = {{
    {"english", "en"},    {"french", "fr"},       {"german", "de"},    {"spanish", "es"}, {"italian", "it"},
    {"portuguese", "pt"}, {"brazilian", "pt-BR"}, {"dutch", "nl"},     {"russian", "ru"}, {"japanese", "ja"},
    {"korean", "ko"},     {"chinese", "zh"},      {"arabic", "ar"},    {"hindi", "hi"},   {"swedish", "sv"},
    {"norwegian", "no"},  {"danish", "da"},       {"finnish", "fi"},   {"polish", "pl"},  {"turkish", "tr"},
    {"czech", "cs"},      {"hungarian", "hu"},    {"greek", "el"},     {"hebrew", "he"},  {"thai", "th"},
    {"vietnamese", "vi"}, {"romanian", "ro"},     {"ukrainian", "uk"},
}};

// The tag with ICU's canonical replacements (deprecated and legacy codes, bibliographic
// ISO 639 codes) and its base language in the shortest ISO 639 form; nullopt when the base
// language is missing or unknown.
std::optional<icu::Locale> canonical(const icu::Locale& in) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = in;
  loc.canonicalize(st);
  if (U_FAILURE(st) || loc.isBogus()) return std::nullopt;
  std::string_view base = loc.getLanguage();
  if (base.empty()) return std::nullopt;
  auto preferred = Iso639Preferred(base);
  if (!preferred) return std::nullopt;
  if (*preferred == base) return loc;
  icu::Locale shorter = icu::LocaleBuilder().setLocale(loc).setLanguage(*preferred).build(st);
  if (U_FAILURE(st)) return std::nullopt;
  return canonical(shorter);
}

}  // namespace

std::string Normalize(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (t.empty() || t == "und" || t == "unknown") return "";
  for (auto& [name, tag] : names)
    if (t == name) return std::string(tag);
  for (char& c : t)
    if (c == '_') c = '-';
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale parsed = icu::Locale::forLanguageTag(t, st);
  if (U_FAILURE(st) || parsed.isBogus()) return "";
  auto loc = canonical(parsed);
  if (!loc) return "";
  std::string out = loc->toLanguageTag<std::string>(st);
  if (U_FAILURE(st)) return "";
  return out;
}

}  // namespace orvo::lang
