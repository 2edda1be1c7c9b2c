// The choice of one image of a kind from an entry's image catalogue.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "provider/gen_records.h"

namespace orvo::provider {

// The best image whose type is kind: the higher score, then the better language (the wanted
// one's primary subtag, then none, then English, then any other), then the larger area; a full
// tie keeps the earlier image. None when the catalogue has no image of that kind.
std::optional<gen::Image> pickWinner(const std::vector<gen::Image>& images, std::string_view kind,
                                     std::string_view language);

}  // namespace orvo::provider
