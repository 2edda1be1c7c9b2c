/*
 * Turns a title into the key it is sorted by. SortTitle trims and lower-cases, drops one leading
 * article, folds diacritics, pads numbers and finally collapses white space. Pure ASCII titles
 * take a shorter path that leaves ICU out.
 */
#include "scanner/sort_title.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

// Each run of ASCII digits without its leading zeros, left-padded with "0" to ten digits, so
// that numbers sort by value; a longer run stays whole.
std::string PadDigits(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    std::string_view run = s.substr(i, j - i);
    std::size_t nz = run.find_first_not_of('0');
    // "007" becomes "7" and is then padded to "0000000007"; a run of zeros keeps one, so it still
    // yields ten digits.
    run = nz == std::string_view::npos ? std::string_view("0") : run.substr(nz);
    if (run.size() < 10) out.append(10 - run.size(), '0');
    out += run;
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> foldDiacritics(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // One check covers both calls, since ICU functions do nothing once status holds a failure.
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // After decomposition "é" is "e" plus a combining accent, and only the accent is dropped. A
    // letter with no decomposition, such as "ø", stays as it is.
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  // Recomposing also rejoins what NFD split without any mark being involved, such as Hangul
  // syllables.
  icu::UnicodeString composed = nfc->normalize(stripped, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::string SortTitle(std::string_view title) {
  std::string_view trimmed = TrimSpace(title);
  // ASCII text has nothing for full case mapping or diacritic folding to change: skip ICU.
  bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower;
  if (ascii) {
    lower = LowerASCII(trimmed);
  } else {
    // The root locale keeps the key independent of the server's language settings; Turkish rules,
    // for one, lower-case "I" differently.
    icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
  }
  std::string_view s = lower;
  // Each article carries its space, so "Andromeda" is left whole, and a title that is just "The"
  // was trimmed to "the" and keeps its word. Only one article is removed.
  for (std::string_view article : {"the ", "a ", "an "}) {
    if (s.starts_with(article)) {
      s = TrimSpace(s.substr(article.size()));
      break;
    }
  }
  // When folding fails, the lower-cased text is used with its diacritics.
  std::optional<std::string> folded = ascii ? std::nullopt : foldDiacritics(s);
  return CollapseSpace(PadDigits(folded ? *folded : s));
}

}  // namespace orvo::scanner
