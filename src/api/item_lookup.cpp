/*
 * Finds the item a request path names, and for ItemPart one of its parts too, writing the error
 * reply itself when that fails. ItemPart starts with Item and stops if it gave nothing, so one
 * failed lookup writes one reply; a caller that receives nothing must return without writing
 * another.
 */
#include "api/item_lookup.h"

#include "api/answers.h"
#include "api/item_admin.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "store/catalogue_reads.h"

namespace orvo::api {

ItemLookup::ItemLookup(store::CatalogueReads& reads, const Answers& answers) : reads_(reads), answers_(answers) {}

std::optional<store::ItemRow> ItemLookup::Item(listener::Request& r, listener::ResponseWriter& w,
                                               const auth::Principal& p) const {
  // Shared by a malformed id and an id the read finds no item for, so a client cannot tell the two
  // apart.
  const auto noSuchItem = problem::New(404, "not_found", "No such item");
  auto id = parseID(PathParam(r, "itemID"));
  if (!id) {
    writeProblem(w, noSuchItem);
    return std::nullopt;
  }
  auto item = reads_.ItemByID(r.ctx, p.UserID, *id, p.Allowed);
  if (!item) {
    answers_.Internal(w, r, item.error());
    return std::nullopt;
  }
  // No return here: the empty optional falls through and is itself the "nothing" the caller
  // receives.
  if (!*item) writeProblem(w, noSuchItem);
  return std::move(*item);
}

std::optional<std::pair<store::ItemRow, store::PartRow>> ItemLookup::ItemPart(listener::Request& r,
                                                                              listener::ResponseWriter& w,
                                                                              const auth::Principal& p,
                                                                              std::string_view partIDText) const {
  auto item = Item(r, w, p);
  if (!item) return std::nullopt;
  auto part = resolveItemPart(*item, partIDText);
  if (!part) {
    writeProblem(w, problem::New(404, "not_found", "No such part"));
    return std::nullopt;
  }
  return std::pair{std::move(*item), std::move(*part)};
}

}  // namespace orvo::api
