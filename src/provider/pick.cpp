/*
 * Picks one image in a single pass over the catalogue, holding a pointer to the best so far and
 * copying it only at the end. Score decides first; language rank and area only break ties.
 */
#include "provider/pick.h"

#include <string>

#include "base/text.h"

namespace orvo::provider {

namespace {

// The language lower-cased and cut before its first "-": "de-AT" gives "de".
std::string primarySubtag(std::string_view language) {
  return base::LowerASCII(language.substr(0, language.find('-')));
}

int languageRank(const gen::Image& img, const std::string& wanted) {
  if (!img.language) return 2;
  // An empty wanted is a prefix of every text, so without this test each image with a language
  // would rank 3.
  if (!wanted.empty() && img.language->starts_with(wanted)) return 3;
  if (img.language->starts_with("en")) return 1;
  return 0;
}

// An image lacking either dimension counts as area 0 and loses the last tie-break to one of known
// size.
int64_t area(const gen::Image& img) { return img.width && img.height ? *img.width * *img.height : 0; }

// Whether a beats the kept image b.
bool better(const gen::Image& a, const gen::Image& b, const std::string& wanted) {
  if (a.score != b.score) return a.score > b.score;
  if (int ra = languageRank(a, wanted), rb = languageRank(b, wanted); ra != rb) return ra > rb;
  return area(a) > area(b);
}

}  // namespace

std::optional<gen::Image> pickWinner(const std::vector<gen::Image>& images, std::string_view kind,
                                     std::string_view language) {
  const std::string wanted = primarySubtag(language);
  const gen::Image* kept = nullptr;
  for (const gen::Image& img : images) {
    if (img.type != kind) continue;
    if (!kept || better(img, *kept, wanted)) kept = &img;
  }
  if (!kept) return std::nullopt;
  return *kept;
}

}  // namespace orvo::provider
