// The item and part a route's path names, looked up for the caller: the lookups answer 404 (or
// 500) themselves and then give nothing. Shared by the catalogue reads, item administration and
// the subtitle routes.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "listener/http.h"
#include "store/item_rows.h"

namespace orvo::auth {
struct Principal;
}
namespace orvo::store {
class CatalogueReads;
}

namespace orvo::api {

class Answers;

class ItemLookup {
 public:
  ItemLookup(store::CatalogueReads& reads, const Answers& answers);

  // The item of the path ("itemID") as p sees it.
  std::optional<store::ItemRow> Item(listener::Request& r, listener::ResponseWriter& w, const auth::Principal& p) const;
  // The same with its part named by partIDText ("" = the first part).
  std::optional<std::pair<store::ItemRow, store::PartRow>> ItemPart(listener::Request& r, listener::ResponseWriter& w,
                                                                    const auth::Principal& p,
                                                                    std::string_view partIDText) const;

 private:
  store::CatalogueReads& reads_;
  const Answers& answers_;
};

}  // namespace orvo::api
