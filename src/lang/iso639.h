// ISO 639 language codes as Debian's iso-codes package lists them, compiled in at build time.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace orvo::lang {

// One known code and its preferred form: the two-letter code where one exists, else itself.
struct Iso639Code {
  std::string_view code;
  std::string_view preferred;
};

// Every known code, sorted by code.
std::span<const Iso639Code> Iso639Codes();

// The preferred form of a lower-case ISO 639 code ("eng" and "fre" give "en" and "fr", "tlh"
// gives "tlh"); nullopt for a code that names no language.
std::optional<std::string_view> Iso639Preferred(std::string_view code);

}  // namespace orvo::lang
