#include "store/order_prefix.h"

#include <algorithm>

#include "store/item_query.h"

namespace orvo::store {

namespace {

// Changed items put back one by one up to this many (each costs a few comparisons); more are
// read afresh with the rest.
constexpr int64_t maxFollowed = 64;

// Both logs' first and last positions.
struct LogSpans {
  int64_t browseFirst = 0, browseLast = 0, orderFirst = 0, orderLast = 0;
};

base::Result<LogSpans> logSpans(db::Conn& conn) {
  // Each bound on its own reads one end of the key; both in one aggregate read the whole log.
  auto st = conn.Query(
      "SELECT (SELECT min(seq) FROM browse_changes), (SELECT max(seq) FROM browse_changes),"
      " (SELECT min(seq) FROM order_changes), (SELECT max(seq) FROM order_changes)");
  if (!st) return base::Fail(st.error());
  LogSpans s;
  auto r = st->One([&](const db::Row& row) { s = {row.Int64(0), row.Int64(1), row.Int64(2), row.Int64(3)}; });
  if (!r) return base::Fail(r.error());
  return s;
}

}  // namespace

base::Result<OrderLogPositions> orderLogPositions(db::Conn& conn) {
  auto spans = logSpans(conn);
  if (!spans) return base::Fail(spans.error());
  return OrderLogPositions{spans->browseLast, spans->orderLast};
}

base::Result<std::optional<OrderPrefix>> followOrderPrefix(db::Tx& tx, const OrderPrefix& kept,
                                                           const PrefixOrder& order) {
  using Followed = std::optional<OrderPrefix>;
  auto spans = logSpans(tx);
  if (!spans) return base::Fail(spans.error());
  if (spans->browseFirst > kept.browseSeq + 1 || spans->orderFirst > kept.orderSeq + 1) return Followed{};

  // The items written since, ascending: every catalogue change, and the state changes of the
  // principal where the page reads state.
  std::vector<int64_t> changed;
  {
    auto st = tx.Query(
        "SELECT item_id FROM browse_changes WHERE seq > ?1 UNION SELECT item_id FROM order_changes"
        " WHERE seq > ?2 AND (principal_id IS NULL OR (?3 AND principal_id = ?4)) ORDER BY 1 LIMIT ?5",
        kept.browseSeq, kept.orderSeq, order.readsState, order.principal, maxFollowed + 1);
    if (!st) return base::Fail(st.error());
    if (auto r = st->Each([&](const db::Row& row) { changed.push_back(row.Int64(0)); }); !r)
      return base::Fail(r.error());
  }
  if (static_cast<int64_t>(changed.size()) > maxFollowed || (!changed.empty() && changed.front() == 0))
    return Followed{};

  OrderPrefix out;
  out.whole = kept.whole;
  out.browseSeq = spans->browseLast;
  out.orderSeq = spans->orderLast;
  if (changed.empty()) {
    out.ids = kept.ids;
    return Followed(std::move(out));
  }

  // Those that the condition still matches.
  std::vector<int64_t> matching;
  {
    db::Values values = order.values;
    for (int64_t id : changed) values.emplace_back(id);
    auto st = tx.Prepare(order.idSQL + " AND i.id IN (" + marks(changed.size()) + ")");
    if (!st) return base::Fail(st.error());
    st->BindAll(values);
    if (auto r = st->Each([&](const db::Row& row) { matching.push_back(row.Int64(0)); }); !r)
      return base::Fail(r.error());
  }

  // The others keep their order among themselves: nothing that orders them was written. The
  // bounds first: most ids lie outside the few changed ones' span.
  out.ids.reserve(kept.ids.size() + matching.size());
  const int64_t low = changed.front(), high = changed.back();
  for (int64_t id : kept.ids)
    if (id < low || id > high || !std::binary_search(changed.begin(), changed.end(), id)) out.ids.push_back(id);
  if (matching.empty()) return Followed(std::move(out));

  // Whether a comes before b in the order: the two ordered by its terms.
  auto pair = tx.Prepare(
      "SELECT i.id FROM items i LEFT JOIN user_item_state st ON st.item_id = i.id AND st.principal_id = ?"
      " WHERE i.id IN (?, ?) ORDER BY " +
      order.orderBy + " LIMIT 1");
  if (!pair) return base::Fail(pair.error());
  db::Values values{order.principal, int64_t{0}, int64_t{0}};
  appendValues(values, order.orderValues);
  auto before = [&](int64_t a, int64_t b) -> base::Result<bool> {
    values[1] = a;
    values[2] = b;
    int64_t first = 0;
    auto r = pair->BindAll(values).One([&](const db::Row& row) { first = row.Int64(0); });
    if (!r) return base::Fail(r.error());
    return first == a;
  };
  for (int64_t id : matching) {
    std::size_t lo = 0, hi = out.ids.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto earlier = before(id, out.ids[mid]);
      if (!earlier) return base::Fail(earlier.error());
      if (*earlier) hi = mid;
      else lo = mid + 1;
    }
    // Past the last kept id, an item may come after ids that were never read.
    if (lo == out.ids.size() && !out.whole) continue;
    out.ids.insert(out.ids.begin() + static_cast<std::ptrdiff_t>(lo), id);
  }
  return Followed(std::move(out));
}

}  // namespace orvo::store
