// Language names and tags from media files and subtitle file names, as canonical BCP 47 tags.
#pragma once

#include <string>
#include <string_view>

namespace orvo::lang {

// The canonical BCP 47 tag of a language name or tag: an English name of the built-in table
// ("English", "Brazilian"), or a tag in any letter case with "_" or "-" ("pt_br" gives
// "pt-BR", "eng" gives "en"). Anything that names no known language gives "" ("und",
// "und-US", "xx").
std::string Normalize(std::string_view text);

}  // namespace orvo::lang
