// The item form of every client reply that describes a catalogue item, its on-deck variant, and
// the list envelope ({items, meta}) of every list reply. Items are written straight as JSON
// text: a page of them is the bulk of a browse, search or hubs reply.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/artwork.h"
#include "base/json.h"
#include "listener/http.h"
#include "store/item_rows.h"

namespace orvo::api {

// Item replies run to kilobytes per item: what a reply's text reserves per item it holds.
constexpr std::size_t ReplyBytesPerItem = 2048;

// The item object of one row, its keys (and those of every object inside) in byte order; a video
// stream carries videoRange, hdr10Plus and dolbyVision as the playback decision sees the stream.
// withPaths adds each part's full path (the owner's detail only).
void writeItem(base::JSONWriter& out, const Artwork& art, const store::ItemRow& row, bool withPaths);
// The item objects of a list as an array, in order, never with paths.
void writeItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::ItemRow>& rows);
// The on-deck variant of a card: the plain form with onDeck {playedAt, resume}.
void writeOnDeckItem(base::JSONWriter& out, const Artwork& art, const store::OnDeckRow& card);
void writeOnDeckItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::OnDeckRow>& cards);

// The same forms as values, for callers that inspect them.
boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths);
boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows);
boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card);

// The meta object of a list reply, written with its keys in this order.
struct ListMeta {
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t total = 0;
  std::optional<uint32_t> seed{};  // only for a browse page in random order
};
// The meta of a whole list of n entries: offset 0, limit and total n.
inline ListMeta wholeList(int64_t n) { return ListMeta{0, n, n, std::nullopt}; }
void writeListMeta(base::JSONWriter& out, const ListMeta& m);
boost::json::object listMetaJSON(const ListMeta& m);
// {"items": items, "meta": meta}.
boost::json::object listJSON(boost::json::array items, const ListMeta& m);

// The 200 replies of one item (withPaths as for writeItem), of a card, and of a list of items.
void writeItemReply(listener::ResponseWriter& w, const Artwork& art, const store::ItemRow& row, bool withPaths);
void writeOnDeckReply(listener::ResponseWriter& w, const Artwork& art, const store::OnDeckRow& card);
void writeItemListReply(listener::ResponseWriter& w, const Artwork& art, const std::vector<store::ItemRow>& rows,
                        const ListMeta& m);

}  // namespace orvo::api
