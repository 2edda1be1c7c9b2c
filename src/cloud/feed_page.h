// The cursor-paged feeds of the cloud (grants, watch state): one page as decoded, and cursors
// as query values.
#pragma once

#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"

namespace orvo::cloud {

template <class Item>
struct FeedPage {
  std::vector<Item> items;
  std::optional<std::string> nextCursor;  // none: the last page
  std::string cursorLatest;
};

// Decodes a page whose "items" are objects read by fill(fields, item); what names the feed in
// the error of an answer that is no object.
template <class Item, class Fill>
base::Result<FeedPage<Item>> DecodeFeedPage(const boost::json::value& answer, std::string_view what, Fill&& fill) {
  if (!answer.is_object()) return base::Fail("cloud: " + std::string(what) + " page is not a JSON object");
  FeedPage<Item> page;
  base::JSONFields f(answer);
  f.Objects("items", page.items, fill);
  if (f.Has("nextCursor")) {
    std::string next;
    f.Text("nextCursor", next);
    page.nextCursor = std::move(next);
  }
  f.Text("cursorLatest", page.cursorLatest);
  if (auto r = f.Outcome(); !r) return base::Fail(r.error());
  return page;
}

// Cursors are opaque and may hold "+", "&" or "=": they go into a query escaped.
inline std::string QueryValue(std::string_view v) { return boost::urls::encode(v, boost::urls::unreserved_chars); }

}  // namespace orvo::cloud
