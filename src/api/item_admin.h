// Pieces of the owner's item administration that other routes share: an item's display title,
// and the part of an item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/item_rows.h"

namespace orvo::api {

// "Show S01E02" for an episode whose show title and both indexes are known, else "Title (1999)"
// when the year is above 0, else the title.
std::string itemDisplayTitle(const store::ItemRow& item);

// The part a request names: the first part of the first media version for an empty text, else
// the part of that id among the parts of all the item's media versions; none while the item's
// first media version has no part.
std::optional<store::PartRow> resolveItemPart(const store::ItemRow& item, std::string_view partIDText);

}  // namespace orvo::api
