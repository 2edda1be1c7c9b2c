// Sort titles: the lower-cased, article-less, diacritic-free and digit-padded form of a title
// that the catalogue sorts by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::scanner {

// The sort title of a title: "The Matrix" gives "matrix", "Apollo 13" gives
// "apollo 0000000013", "Amélie" gives "amelie".
std::string SortTitle(std::string_view title);

// s decomposed (NFD), without non-spacing marks (category Mn), recomposed (NFC); none when
// the normaliser fails.
std::optional<std::string> foldDiacritics(std::string_view s);

}  // namespace orvo::scanner
