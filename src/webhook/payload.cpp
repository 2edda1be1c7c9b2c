/*
 * Builds the webhook body from an event's data and fills it out from the store. Payload begins
 * with the event name, time and server, then adds the user, player, session and item blocks as far
 * as the data supports them; data that is not an object leaves just those first three keys. AsID
 * brings ids of differing JSON types to one integer form before the item lookup.
 */
#include "webhook/payload.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "events/names.h"
#include "store/item_rows.h"
#include "store/store.h"

namespace orvo::webhook {

namespace json = boost::json;

namespace {

using namespace std::chrono_literals;

constexpr auto LookupLimit = 5s;

// The entry's text when it is non-empty text.
std::optional<std::string> textOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

json::object userBlock(const base::Context& ctx, store::Store& st, const std::string& userID) {
  json::object user{{"id", userID}};
  auto names = st.DisplayNames(ctx, {userID});
  // A failed read, an unknown user and an empty name all end the same way: the block carries the
  // id alone.
  if (names)
    if (auto it = names->find(userID); it != names->end() && !it->second.empty()) user["name"] = it->second;
  return user;
}

json::object playerBlock(const json::object& data, const json::object& player) {
  // Works on a copy, so the event's data stays untouched; a connection given beside the player
  // replaces one inside it.
  json::object out = player;
  if (auto connection = textOf(data, "connection")) out["connection"] = *connection;
  return out;
}

json::object sessionBlock(const json::object& data) {
  auto state = textOf(data, "state");
  // The state key is present even when the event has none, as empty text, while the other keys
  // appear only if the event carries them.
  json::object session{{"state", state.value_or("")}};
  for (std::string_view key : {"timeMs", "durationMs", "lan"})
    if (auto* v = data.if_contains(key)) session[key] = *v;
  if (auto id = textOf(data, "sessionId")) session["id"] = *id;
  return session;
}

std::optional<json::object> itemBlock(const base::Context& ctx, store::Store& st, const json::object& data) {
  int64_t id = AsID(data.if_contains("itemId"));
  // AsID gives 0 for a missing or unreadable id, so 0 stands for "no item" and the whole block is
  // left out.
  if (id == 0) return std::nullopt;
  json::object item{{"id", std::to_string(id)}};
  // The library and title from the event are fallbacks: they survive if the lookup below fails,
  // and the row's values overwrite them if it succeeds.
  if (int64_t lib = AsID(data.if_contains("libraryId")); lib != 0) item["libraryId"] = std::to_string(lib);
  if (auto title = textOf(data, "title")) item["title"] = *title;
  auto row = st.ItemByID(ctx.WithTimeout(LookupLimit), textOf(data, "userId").value_or(""), id, std::nullopt);
  // Two separate cases: the read failed, or it worked and found no such item.
  if (!row || !*row) return item;
  const store::ItemRow& r = **row;
  item["title"] = r.Title;
  item["type"] = r.MetadataType;
  item["guid"] = r.GUID;
  item["libraryId"] = std::to_string(r.LibraryID);
  if (r.Year) item["year"] = *r.Year;
  if (r.GrandparentTitle && !r.GrandparentTitle->empty()) item["grandparentTitle"] = *r.GrandparentTitle;
  if (r.Idx) item["index"] = *r.Idx;
  if (r.ParentIndex) item["parentIndex"] = *r.ParentIndex;
  return item;
}

}  // namespace

json::object Payload(const base::Context& ctx, store::Store& st, const ServerRef& server, const events::Event& ev) {
  // The kind of activity is not checked here; Sender::wanted lets through only "item.added" before
  // an event gets this far.
  json::object body{{"event", ev.type == events::kActivity ? std::string("library.new") : ev.type},
                    {"at", ev.at},
                    {"server", json::object{{"id", server.id}, {"name", server.name}}}};
  if (!ev.data || !ev.data->is_object()) return body;
  const json::object& data = ev.data->get_object();
  if (auto userID = textOf(data, "userId")) body["user"] = userBlock(ctx, st, *userID);
  if (auto* player = data.if_contains("player"); player && player->is_object())
    body["player"] = playerBlock(data, player->get_object());
  if (ev.type.starts_with("media.")) body["session"] = sessionBlock(data);
  if (auto item = itemBlock(ctx, st, data)) body["item"] = std::move(*item);
  return body;
}

int64_t AsID(const json::value* v) {
  constexpr auto lo = std::numeric_limits<int64_t>::min();
  constexpr auto hi = std::numeric_limits<int64_t>::max();
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64: return v->get_uint64() > uint64_t(hi) ? hi : int64_t(v->get_uint64());
    case json::kind::double_: {
      double d = std::trunc(v->get_double());
      // NaN has to go before the comparisons, since it fails both and would reach the cast.
      if (std::isnan(d)) return 0;
      if (d <= double(lo)) return lo;
      // double(hi) rounds up to 2^63, one above the largest int64_t, so equality must clamp too;
      // casting such a value would be undefined.
      if (d >= double(hi)) return hi;
      return int64_t(d);
    }
    case json::kind::string: {
      std::string_view s = v->get_string();
      // from_chars takes a minus sign but not a plus, so "+7" needs its sign removed to give 7.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole text must be a number, so "12a" gives 0. Digits too large for 64 bits are still
      // consumed to the end, so they pass this check and are clamped by sign below.
      if (end != s.data() + s.size() || s.empty()) return 0;
      if (ec == std::errc::result_out_of_range) return s[0] == '-' ? lo : hi;
      return ec == std::errc() ? n : 0;
    }
    default: return 0;
  }
}

}  // namespace orvo::webhook
