// Pieces shared by the store's item reads (internal to the store): the common item column list,
// the allowed-library restriction, and the steps that complete a page of items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "store/item_rows.h"
#include "store/item_trees.h"

namespace orvo::store {

// A piece of SQL text and the values of its "?" marks, in the order the marks stand.
struct SqlPart {
  std::string text;
  db::Values values;
};

// The 30 values of every item read; FROM follows (the item is aliased i).
inline constexpr std::string_view itemColumnsSQL =
    "SELECT i.id, i.library_id, i.guid, i.metadata_type, i.title, i.sort_title, i.year, i.summary, i.tagline,"
    " i.content_rating, i.studio, i.release_date, i.runtime_ms, i.rating, i.added_at, i.updated_at,"
    " i.idx, i.air_date, i.parent_id, par.idx, gp.id, gp.title,"
    " (SELECT COUNT(*) FROM items c WHERE c.parent_id = i.id AND c.deleted_at IS NULL),"
    " COALESCE(st.watched, 0), COALESCE(st.view_offset_ms, 0), COALESCE(st.view_count, 0),"
    " st.rating, st.last_viewed_at, st.audio_stream_index, st.subtitle_stream_index";

// The parent, grandparent and the asking principal's state row; its one mark takes the
// principal id, the first value of every item statement.
inline constexpr std::string_view itemJoinsSQL =
    " LEFT JOIN items par ON par.id = i.parent_id"
    " LEFT JOIN items gp ON gp.id = par.parent_id"
    " LEFT JOIN user_item_state st ON st.item_id = i.id AND st.principal_id = ?";

// The common column list from items i with its three joins; WHERE follows.
std::string itemsFromSQL();

// n "?" marks separated by commas.
std::string marks(std::size_t n);

// The allowed-library restriction on the item aliased i: nothing for an absent list, an
// always-false condition for an empty one, else an IN list of the ids.
SqlPart librarySliceSQL(const AllowedLibs& allowed, std::string_view alias = "i");

// Appends values to a list of bound values.
void appendValues(db::Values& to, const db::Values& from);

// Reads the current row of an item statement.
ItemRow scanItemRow(const db::Row& r);

// Runs an item statement (the common column list first) and completes its rows with media
// trees, genres and ratings, the kept ones from src.trees.
base::Result<std::vector<ItemRow>> readItems(const base::Context& ctx, const ItemSource& src, const std::string& sql,
                                             const db::Values& values);

// The item's external ids by provider.
base::Result<std::map<std::string, std::string>> externalIDs(const base::Context& ctx, db::Pool& pool, int64_t itemID);

// Live items by id, completed, for ids that the caller's own statement already restricted.
base::Result<std::map<int64_t, ItemRow>> itemsByIDs(const base::Context& ctx, const ItemSource& src,
                                                    std::string_view principalID, const std::vector<int64_t>& ids);

// A page chosen by an id statement (its first column the item id, in page order), read in
// full afterwards: sorting and skipping then touch only the ids, not 30 columns and the joins
// of every candidate. Items soft-deleted between the two statements drop out.
base::Result<std::vector<ItemRow>> readItemPage(const base::Context& ctx, const ItemSource& src,
                                                std::string_view principalID, const std::string& idSQL,
                                                const db::Values& values);
// The items of ids, complete, in the order of ids; ids without a row are left out.
base::Result<std::vector<ItemRow>> readItemsInOrder(const base::Context& ctx, const ItemSource& src,
                                                    std::string_view principalID, const std::vector<int64_t>& ids);

// The length of the white-space character (ASCII or Unicode) at the front of s, or 0.
std::size_t spaceAt(std::string_view s);
// s without the white space (ASCII or Unicode) at either end.
std::string_view trimSpace(std::string_view s);

// The FTS5 match expression of a search query: each word a quoted prefix phrase; empty when
// the query has no word.
std::string FtsMatchExpression(std::string_view query);

}  // namespace orvo::store
