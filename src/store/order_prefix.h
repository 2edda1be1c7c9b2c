// The leading ids of a library page's order, kept across writes so that a deep page is a slice
// of them instead of a walk of the order from its start. A write does not drop them: the items
// that the catalogue's logs name (browse_changes, order_changes) are taken out, and each one that
// still belongs to the page's condition is put back at its place, found by comparing it with kept
// ids through the order's own terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace orvo::store {

// The leading ids of an order (all of them when whole), as they stood at the given positions of
// the browse log and the order log.
struct OrderPrefix {
  std::vector<int64_t> ids;
  bool whole = false;
  int64_t browseSeq = 0, orderSeq = 0;
};

// An ordered browse statement, as a kept prefix of its ids follows it.
struct PrefixOrder {
  std::string principal;
  // The ids of the items the page's condition matches, with the principal's state row joined as
  // st: a statement that ends in its condition, and its values (the principal id first).
  std::string idSQL;
  db::Values values;
  // The order's terms after ORDER BY (they may read st) and their values.
  std::string orderBy;
  db::Values orderValues;
  // Whether the condition or the order reads the principal's state.
  bool readsState = false;
};

// The last positions of the browse log and the order log in conn's snapshot (or now).
struct OrderLogPositions {
  int64_t browseSeq = 0, orderSeq = 0;
};
base::Result<OrderLogPositions> orderLogPositions(db::Conn& conn);

// kept brought up to the logs in tx's snapshot; none when the logs no longer reach back to it,
// name a change of no single item, or name more items than following is worth.
base::Result<std::optional<OrderPrefix>> followOrderPrefix(db::Tx& tx, const OrderPrefix& kept,
                                                           const PrefixOrder& order);

}  // namespace orvo::store
