// The item form of every client reply that describes a catalogue item, its on-deck variant, and
// the list envelope ({items, meta}) of every list reply.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_rows.h"

namespace orvo::api {

// The artwork files of an item: "poster.jpg", "backdrop.jpg" and "thumb.jpg" in the folder named
// by the item id under "items" in the assets folder.
std::string posterPath(std::string_view assetsDir, int64_t itemID);
std::string backdropPath(std::string_view assetsDir, int64_t itemID);
std::string thumbPath(std::string_view assetsDir, int64_t itemID);
// Whether the file exists; a status that cannot be read counts as absent.
bool hasPoster(std::string_view assetsDir, int64_t itemID);
bool hasBackdrop(std::string_view assetsDir, int64_t itemID);
bool hasThumb(std::string_view assetsDir, int64_t itemID);

// The item object of one row, its keys (and those of every object inside) in byte order; a video
// stream carries videoRange, hdr10Plus and dolbyVision as the playback decision sees the stream.
// withPaths adds each part's full path (the owner's detail only).
boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths);
// The item objects of a list, in order, never with paths.
boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows);
// The on-deck variant of a card: the plain form with onDeck {playedAt, resume}.
boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card);
boost::json::array onDeckJSON(std::string_view assetsDir, const std::vector<store::OnDeckRow>& cards);

// The meta object of a list reply, written with its keys in this order.
struct ListMeta {
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t total = 0;
  std::optional<uint32_t> seed{};  // only for a browse page in random order
};
// The meta of a whole list of n entries: offset 0, limit and total n.
inline ListMeta wholeList(int64_t n) { return ListMeta{0, n, n, std::nullopt}; }
boost::json::object listMetaJSON(const ListMeta& m);
// {"items": items, "meta": meta}.
boost::json::object listJSON(boost::json::array items, const ListMeta& m);

}  // namespace orvo::api
