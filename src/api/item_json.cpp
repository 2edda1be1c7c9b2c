/*
 * Turns catalogue rows into JSON text by nested writer calls: writeItemObject walks a row and goes
 * down through writeMedia, writePart and writeStream for its files. The public item writers differ
 * only in the paths flag and the on-deck card they pass to it. The reply functions collect the
 * text in a string and send it with status 200; the forms that return values run the same writers
 * and parse the text back, so both carry the same fields. Text is appended in call order, so each
 * key needs exactly one value before the next key is written.
 */
#include "api/item_json.h"

#include <boost/json/parse.hpp>

#include "api/reply.h"
#include "base/paths.h"
#include "decision/range.h"

namespace orvo::api {

namespace {

// The first media version with a known, non-zero duration; else the stored running time; else 0.
int64_t runtimeOf(const store::ItemRow& row) {
  // A version of unknown or zero length is passed over: with durations none, 0 and 5400000 the
  // result is 5400000, whatever RuntimeMs holds.
  for (const auto& m : row.Media)
    if (m.DurationMs && *m.DurationMs != 0) return *m.DurationMs;
  return row.RuntimeMs.value_or(0);
}

// Objects below are written with their keys in byte order, the order every reply object has.
void putText(base::JSONWriter& o, std::string_view key, const std::optional<std::string>& v) {
  // Unknown and empty look the same to a client: the key is missing in both cases.
  if (v && !v->empty()) o.Key(key).Value(*v);
}
// Leaves the key out only for an unknown value; a stored 0 is still written, unlike in
// putPositive.
void putKnown(base::JSONWriter& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v) o.Key(key).Value(*v);
}
// For measures where 0 carries no information: 0 and negative values drop the key just as an
// unknown value does.
void putPositive(base::JSONWriter& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v && *v > 0) o.Key(key).Value(*v);
}
// Null for an unknown or empty text.
void textOrNull(base::JSONWriter& o, const std::optional<std::string>& v) {
  if (v && !v->empty()) {
    o.Value(*v);
  } else {
    o.Null();
  }
}
// Ids go out as decimal strings, so a client that reads JSON numbers as doubles does not round
// those above 2^53.
void idOrNull(base::JSONWriter& o, const std::optional<int64_t>& v) {
  if (v) {
    o.Value(std::to_string(*v));
  } else {
    o.Null();
  }
}

// Keys that depend on the stream type are interleaved with the common ones, because the byte order
// runs over the whole object. A new key belongs at its place in that order, even if this needs one
// more type test.
void writeStream(base::JSONWriter& o, const store::StreamRow& s, int probeVersion) {
  bool video = s.Type == "video", audio = s.Type == "audio";
  o.BeginObject();
  putKnown(o, "bitDepth", s.BitDepth);
  // Unknown numbers follow two conventions here: this key is always present and falls back to 0,
  // while bitDepth above disappears.
  o.Key("bitrate").Value(s.Bitrate.value_or(0));
  if (audio) putText(o, "channelLayout", s.ChannelLayout);
  o.Key("channels").Value(s.Channels.value_or(0));
  if (video) putText(o, "chromaLocation", s.ChromaLocation);
  o.Key("codec").Value(s.Codec ? std::string_view(*s.Codec) : "");
  if (video) {
    putText(o, "codecTag", s.CodecTag);
    putPositive(o, "codedHeight", s.CodedHeight);
    putPositive(o, "codedWidth", s.CodedWidth);
    putText(o, "colorPrimaries", s.ColorPrimaries);
    putText(o, "colorRange", s.ColorRange);
    putText(o, "colorSpace", s.ColorSpace);
  }
  putText(o, "colorTransfer", s.ColorTransfer);
  o.Key("default").Value(s.Default);
  // The dynamic range as the playback decision sees the stream.
  decision::VideoStream v;
  // One conversion feeds dolbyVision, hdr10Plus and videoRange, so the three cannot disagree. For
  // other stream types v keeps its defaults, which is why each later use of it tests for video
  // first.
  if (video) {
    v = s.DecisionVideo(probeVersion);
    if (v.DV) {
      const auto& dv = *v.DV;
      o.Key("dolbyVision").BeginObject();
      o.Key("blCompatId").Value(dv.BLCompatID);
      o.Key("blPresent").Value(dv.BL);
      o.Key("elPresent").Value(dv.EL);
      o.Key("level").Value(dv.Level);
      o.Key("profile").Value(dv.Profile);
      o.Key("rpuPresent").Value(dv.RPU);
      o.EndObject();
    }
  }
  o.Key("external").Value(s.External);
  if (video) putText(o, "fieldOrder", s.FieldOrder);
  o.Key("forced").Value(s.Forced);
  o.Key("frameRate").Value(s.FrameRate.value_or(0.0));
  // Written only when true; a missing key stands for false.
  if (video && v.HDR10Plus) o.Key("hdr10Plus").Value(true);
  o.Key("hearingImpaired").Value(s.HearingImpaired);
  o.Key("height").Value(s.Height.value_or(0));
  o.Key("index").Value(s.Index);
  o.Key("language").Value(s.Language ? std::string_view(*s.Language) : "");
  putKnown(o, "level", s.Level);
  if (video) putText(o, "pixelFormat", s.PixFmt);
  putText(o, "profile", s.Profile);
  if (video) putPositive(o, "refFrames", s.RefFrames);
  if (video) putText(o, "sampleAspectRatio", s.SampleAspectRatio);
  if (audio) putPositive(o, "sampleRate", s.SampleRate);
  o.Key("source").Value(s.Source ? std::string_view(*s.Source) : "");
  o.Key("title").Value(s.Title ? std::string_view(*s.Title) : "");
  o.Key("type").Value(s.Type);
  if (video) o.Key("videoRange").Value(decision::RangeOf(&v).Name);
  o.Key("width").Value(s.Width.value_or(0));
  o.EndObject();
}

// The container is handed down from the media version, so all parts of one version report the same
// one. The bare file name is written for everyone, the full path only with withPaths.
void writePart(base::JSONWriter& o, const store::PartRow& p, const std::optional<std::string>& container,
               bool withPaths) {
  o.BeginObject();
  o.Key("container").Value(container ? std::string_view(*container) : "");
  o.Key("durationMs").Value(p.DurationMs.value_or(0));
  o.Key("fileName").Value(base::PathBase(p.Path));
  o.Key("id").Value(std::to_string(p.ID));
  if (withPaths) o.Key("path").Value(p.Path);
  o.Key("sizeBytes").Value(p.SizeBytes);
  o.Key("streams").BeginArray();
  // Attached pictures are skipped but the other streams keep their stored index. With video 0,
  // picture 1 and audio 2, the audio stands second in the array and still says index 2, so streams
  // must be matched by index, not by position.
  for (const auto& s : p.Streams)
    if (!s.AttachedPic) writeStream(o, s, p.ProbeVersion);
  o.EndArray();
  o.EndObject();
}

void writeMedia(base::JSONWriter& o, const store::MediaRow& media, bool withPaths) {
  // The view points into the string held by media, which outlives the write; an unknown text
  // becomes an empty one.
  auto text = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); };
  o.BeginObject();
  o.Key("audioCodec").Value(text(media.AudioCodec));
  o.Key("bitrate").Value(media.Bitrate.value_or(0));
  o.Key("container").Value(text(media.Container));
  o.Key("durationMs").Value(media.DurationMs.value_or(0));
  o.Key("height").Value(media.Height.value_or(0));
  o.Key("id").Value(std::to_string(media.ID));
  o.Key("parts").BeginArray();
  for (const auto& p : media.Parts) writePart(o, p, media.Container, withPaths);
  o.EndArray();
  o.Key("videoCodec").Value(text(media.VideoCodec));
  o.Key("width").Value(media.Width.value_or(0));
  o.EndObject();
}

// Unset stream choices and ratings go out as null instead of 0, since 0 can be a real stream
// index.
void writeUserState(base::JSONWriter& o, const store::UserState& s) {
  o.BeginObject();
  o.Key("audioStreamIndex").ValueOrNull(s.AudioStreamIndex);
  o.Key("lastPlayedAt");
  if (s.LastViewedAt) {
    o.Value(iso(*s.LastViewedAt));
  } else {
    o.Null();
  }
  o.Key("rating").ValueOrNull(s.Rating);
  o.Key("subtitleStreamIndex").ValueOrNull(s.SubtitleStreamIndex);
  o.Key("viewCount").Value(s.ViewCount);
  o.Key("viewOffsetMs").Value(s.ViewOffsetMs);
  o.Key("watched").Value(s.Watched);
  o.EndObject();
}

// The item object; card, when given, fills onDeck.
void writeItemObject(base::JSONWriter& o, const Artwork& art, const store::ItemRow& row, bool withPaths,
                     const store::OnDeckRow* card) {
  // True for the types that have children, and unrelated to the file container of the media
  // writers. Other types get a null childCount, so the item object has the same top-level keys for
  // every type.
  bool container = row.MetadataType == "show" || row.MetadataType == "season";
  o.BeginObject();
  o.Key("addedAt").Value(iso(row.AddedAt));
  // Key returns the writer, so the key is already written when the helper receives it and adds the
  // value.
  textOrNull(o.Key("airDate"), row.AirDate);
  o.Key("childCount");
  if (container) {
    o.Value(row.ChildCount);
  } else {
    o.Null();
  }
  o.Key("contentRating").Value(row.ContentRating);
  o.Key("externalIds").BeginArray();
  for (const auto& [provider, id] : row.ExternalIDs) {
    o.BeginObject();
    o.Key("id").Value(id);
    o.Key("provider").Value(provider);
    o.EndObject();
  }
  o.EndArray();
  o.Key("genres").BeginArray();
  for (const auto& g : row.Genres) o.Value(g);
  o.EndArray();
  idOrNull(o.Key("grandparentId"), row.GrandparentID);
  o.Key("grandparentImages");
  // The poster is found from the grandparent's id alone, without its row. An item of another type
  // gets null even when it has a grandparent id.
  if (row.MetadataType == "episode" && row.GrandparentID) {
    o.BeginObject();
    o.Key("poster").Value(art.Of(*row.GrandparentID).poster);
    o.EndObject();
  } else {
    o.Null();
  }
  textOrNull(o.Key("grandparentTitle"), row.GrandparentTitle);
  o.Key("guid").Value(row.GUID);
  o.Key("id").Value(std::to_string(row.ID));
  auto images = art.Of(row.ID);
  o.Key("images").BeginObject();
  o.Key("backdrop").Value(images.backdrop);
  o.Key("poster").Value(images.poster);
  o.Key("thumb").Value(images.thumb);
  o.EndObject();
  o.Key("index").ValueOrNull(row.Idx);
  o.Key("key").Value("/v1/items/" + std::to_string(row.ID));
  o.Key("media").BeginArray();
  for (const auto& m : row.Media) writeMedia(o, m, withPaths);
  o.EndArray();
  o.Key("onDeck");
  if (card) {
    o.BeginObject();
    o.Key("playedAt");
    // A time of 0 or below counts as not played and gives null, not a date made from that number.
    if (card->PlayedAt > 0) {
      o.Value(iso(card->PlayedAt));
    } else {
      o.Null();
    }
    o.Key("resume").Value(card->Resume);
    o.EndObject();
  } else {
    o.Null();
  }
  idOrNull(o.Key("parentId"), row.ParentID);
  o.Key("parentIndex").ValueOrNull(row.ParentIndex);
  o.Key("rating").ValueOrNull(row.Rating);
  o.Key("ratings").BeginArray();
  for (const auto& r : row.Ratings) {
    o.BeginObject();
    o.Key("provider").Value(r.Provider);
    o.Key("value").Value(r.Value);
    // An unknown vote count drops the key, where most unknown values of the item itself become
    // null.
    if (r.Votes) o.Key("votes").Value(*r.Votes);
    o.EndObject();
  }
  o.EndArray();
  textOrNull(o.Key("releaseDate"), row.ReleaseDate);
  o.Key("runtimeMs").Value(runtimeOf(row));
  o.Key("sortTitle").Value(row.SortTitle);
  o.Key("studio").Value(row.Studio);
  o.Key("summary").Value(row.Summary);
  o.Key("tagline").Value(row.Tagline);
  o.Key("title").Value(row.Title);
  o.Key("type").Value(row.MetadataType);
  o.Key("updatedAt").Value(iso(row.UpdatedAt));
  o.Key("userState");
  writeUserState(o, row.State);
  o.Key("year").ValueOrNull(row.Year);
  o.EndObject();
}

// The text one writer call makes, read back as a value.
template <class Write>
boost::json::value parsed(Write&& write) {
  // The writer appends to text, so text must outlive it and is complete only once write returns.
  // The callback has to leave exactly one finished JSON value, because boost::json::parse throws
  // on anything else.
  std::string text;
  base::JSONWriter o(text);
  write(o);
  return boost::json::parse(text);
}

}  // namespace

void writeItem(base::JSONWriter& out, const Artwork& art, const store::ItemRow& row, bool withPaths) {
  writeItemObject(out, art, row, withPaths, nullptr);
}

// An empty list still gives a valid empty array. The paths flag is fixed to false here, so a
// caller cannot turn paths on for a list.
void writeItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::ItemRow>& rows) {
  out.BeginArray();
  for (const auto& r : rows) writeItemObject(out, art, r, false, nullptr);
  out.EndArray();
}

// The card is used twice: its Item fills the ordinary fields, and its own PlayedAt and Resume fill
// onDeck. The pointer is needed only during the call.
void writeOnDeckItem(base::JSONWriter& out, const Artwork& art, const store::OnDeckRow& card) {
  writeItemObject(out, art, card.Item, false, &card);
}

void writeOnDeckItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::OnDeckRow>& cards) {
  out.BeginArray();
  for (const auto& c : cards) writeOnDeckItem(out, art, c);
  out.EndArray();
}

boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeItem(o, art, row, withPaths); }).as_object();
}

// One Artwork serves all rows, where calling itemJSON for each row would build one every time.
boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeItems(o, art, rows); }).as_array();
}

boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeOnDeckItem(o, art, card); }).as_object();
}

// Unlike the item objects, this one is not in byte order: offset comes before limit. The seed key
// is left out when there is none, not set to null.
void writeListMeta(base::JSONWriter& out, const ListMeta& m) {
  out.BeginObject();
  out.Key("offset").Value(m.offset);
  out.Key("limit").Value(m.limit);
  out.Key("total").Value(m.total);
  if (m.seed) out.Key("seed").Value(*m.seed);
  out.EndObject();
}

boost::json::object listMetaJSON(const ListMeta& m) {
  return parsed([&](base::JSONWriter& o) { writeListMeta(o, m); }).as_object();
}

// The array is taken by value and moved into the object, so a caller that passes it with std::move
// spares a copy of the whole page.
boost::json::object listJSON(boost::json::array items, const ListMeta& m) {
  boost::json::object o;
  o["items"] = std::move(items);
  o["meta"] = listMetaJSON(m);
  return o;
}

void writeItemReply(listener::ResponseWriter& w, const Artwork& art, const store::ItemRow& row, bool withPaths) {
  std::string text;
  // Only a starting size: a longer item makes the string grow, at the cost of a reallocation.
  text.reserve(ReplyBytesPerItem);
  base::JSONWriter o(text, true);
  writeItem(o, art, row, withPaths);
  // Moving text away ends the use of the writer, which still refers to it; nothing may be written
  // through o after this.
  writeJSONText(w, 200, std::move(text));
}

void writeOnDeckReply(listener::ResponseWriter& w, const Artwork& art, const store::OnDeckRow& card) {
  std::string text;
  text.reserve(ReplyBytesPerItem);
  base::JSONWriter o(text, true);
  writeOnDeckItem(o, art, card);
  writeJSONText(w, 200, std::move(text));
}

void writeItemListReply(listener::ResponseWriter& w, const Artwork& art, const std::vector<store::ItemRow>& rows,
                        const ListMeta& m) {
  std::string text;
  // The extra share leaves room for the envelope and meta: 50 rows reserve 51 * 2048 = 104448
  // bytes, and an empty list still reserves 2048.
  text.reserve(ReplyBytesPerItem * (rows.size() + 1));
  base::JSONWriter o(text, true);
  o.BeginObject();
  o.Key("items");
  writeItems(o, art, rows);
  o.Key("meta");
  writeListMeta(o, m);
  o.EndObject();
  writeJSONText(w, 200, std::move(text));
}

}  // namespace orvo::api
