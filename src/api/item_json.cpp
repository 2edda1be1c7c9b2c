#include "api/item_json.h"

#include <boost/json/parse.hpp>

#include "api/reply.h"
#include "base/paths.h"
#include "decision/range.h"

namespace orvo::api {

namespace {

// The first media version with a known, non-zero duration; else the stored running time; else 0.
int64_t runtimeOf(const store::ItemRow& row) {
  for (const auto& m : row.Media)
    if (m.DurationMs && *m.DurationMs != 0) return *m.DurationMs;
  return row.RuntimeMs.value_or(0);
}

// Objects below are written with their keys in byte order, the order every reply object has.
void putText(base::JSONWriter& o, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) o.key(key).value(*v);
}
void putKnown(base::JSONWriter& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v) o.key(key).value(*v);
}
void putPositive(base::JSONWriter& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v && *v > 0) o.key(key).value(*v);
}
// Null for an unknown or empty text.
void textOrNull(base::JSONWriter& o, const std::optional<std::string>& v) {
  if (v && !v->empty()) {
    o.value(*v);
  } else {
    o.null();
  }
}
void idOrNull(base::JSONWriter& o, const std::optional<int64_t>& v) {
  if (v) {
    o.value(std::to_string(*v));
  } else {
    o.null();
  }
}

void writeStream(base::JSONWriter& o, const store::StreamRow& s, int probeVersion) {
  bool video = s.Type == "video", audio = s.Type == "audio";
  o.beginObject();
  putKnown(o, "bitDepth", s.BitDepth);
  o.key("bitrate").value(s.Bitrate.value_or(0));
  if (audio) putText(o, "channelLayout", s.ChannelLayout);
  o.key("channels").value(s.Channels.value_or(0));
  if (video) putText(o, "chromaLocation", s.ChromaLocation);
  o.key("codec").value(s.Codec ? std::string_view(*s.Codec) : "");
  if (video) {
    putText(o, "codecTag", s.CodecTag);
    putPositive(o, "codedHeight", s.CodedHeight);
    putPositive(o, "codedWidth", s.CodedWidth);
    putText(o, "colorPrimaries", s.ColorPrimaries);
    putText(o, "colorRange", s.ColorRange);
    putText(o, "colorSpace", s.ColorSpace);
  }
  putText(o, "colorTransfer", s.ColorTransfer);
  o.key("default").value(s.Default);
  // The dynamic range as the playback decision sees the stream.
  decision::VideoStream v;
  if (video) {
    v = s.DecisionVideo(probeVersion);
    if (v.DV) {
      const auto& dv = *v.DV;
      o.key("dolbyVision").beginObject();
      o.key("blCompatId").value(dv.BLCompatID);
      o.key("blPresent").value(dv.BL);
      o.key("elPresent").value(dv.EL);
      o.key("level").value(dv.Level);
      o.key("profile").value(dv.Profile);
      o.key("rpuPresent").value(dv.RPU);
      o.endObject();
    }
  }
  o.key("external").value(s.External);
  if (video) putText(o, "fieldOrder", s.FieldOrder);
  o.key("forced").value(s.Forced);
  o.key("frameRate").value(s.FrameRate.value_or(0.0));
  if (video && v.HDR10Plus) o.key("hdr10Plus").value(true);
  o.key("hearingImpaired").value(s.HearingImpaired);
  o.key("height").value(s.Height.value_or(0));
  o.key("index").value(s.Index);
  o.key("language").value(s.Language ? std::string_view(*s.Language) : "");
  putKnown(o, "level", s.Level);
  if (video) putText(o, "pixelFormat", s.PixFmt);
  putText(o, "profile", s.Profile);
  if (video) putPositive(o, "refFrames", s.RefFrames);
  if (video) putText(o, "sampleAspectRatio", s.SampleAspectRatio);
  if (audio) putPositive(o, "sampleRate", s.SampleRate);
  o.key("source").value(s.Source ? std::string_view(*s.Source) : "");
  o.key("title").value(s.Title ? std::string_view(*s.Title) : "");
  o.key("type").value(s.Type);
  if (video) o.key("videoRange").value(decision::RangeOf(&v).Name);
  o.key("width").value(s.Width.value_or(0));
  o.endObject();
}

void writePart(base::JSONWriter& o, const store::PartRow& p, const std::optional<std::string>& container,
               bool withPaths) {
  o.beginObject();
  o.key("container").value(container ? std::string_view(*container) : "");
  o.key("durationMs").value(p.DurationMs.value_or(0));
  o.key("fileName").value(base::PathBase(p.Path));
  o.key("id").value(std::to_string(p.ID));
  if (withPaths) o.key("path").value(p.Path);
  o.key("sizeBytes").value(p.SizeBytes);
  o.key("streams").beginArray();
  for (const auto& s : p.Streams)
    if (!s.AttachedPic) writeStream(o, s, p.ProbeVersion);
  o.endArray();
  o.endObject();
}

void writeMedia(base::JSONWriter& o, const store::MediaRow& media, bool withPaths) {
  auto text = [](const std::optional<std::string>& v) { return v ? std::string_view(*v) : std::string_view(); };
  o.beginObject();
  o.key("audioCodec").value(text(media.AudioCodec));
  o.key("bitrate").value(media.Bitrate.value_or(0));
  o.key("container").value(text(media.Container));
  o.key("durationMs").value(media.DurationMs.value_or(0));
  o.key("height").value(media.Height.value_or(0));
  o.key("id").value(std::to_string(media.ID));
  o.key("parts").beginArray();
  for (const auto& p : media.Parts) writePart(o, p, media.Container, withPaths);
  o.endArray();
  o.key("videoCodec").value(text(media.VideoCodec));
  o.key("width").value(media.Width.value_or(0));
  o.endObject();
}

void writeUserState(base::JSONWriter& o, const store::UserState& s) {
  o.beginObject();
  o.key("audioStreamIndex").valueOrNull(s.AudioStreamIndex);
  o.key("lastPlayedAt");
  if (s.LastViewedAt) {
    o.value(iso(*s.LastViewedAt));
  } else {
    o.null();
  }
  o.key("rating").valueOrNull(s.Rating);
  o.key("subtitleStreamIndex").valueOrNull(s.SubtitleStreamIndex);
  o.key("viewCount").value(s.ViewCount);
  o.key("viewOffsetMs").value(s.ViewOffsetMs);
  o.key("watched").value(s.Watched);
  o.endObject();
}

// The item object; card, when given, fills onDeck.
void writeItemObject(base::JSONWriter& o, const Artwork& art, const store::ItemRow& row, bool withPaths,
                     const store::OnDeckRow* card) {
  bool container = row.MetadataType == "show" || row.MetadataType == "season";
  o.beginObject();
  o.key("addedAt").value(iso(row.AddedAt));
  textOrNull(o.key("airDate"), row.AirDate);
  o.key("childCount");
  if (container) {
    o.value(row.ChildCount);
  } else {
    o.null();
  }
  o.key("contentRating").value(row.ContentRating);
  o.key("externalIds").beginArray();
  for (const auto& [provider, id] : row.ExternalIDs) {
    o.beginObject();
    o.key("id").value(id);
    o.key("provider").value(provider);
    o.endObject();
  }
  o.endArray();
  o.key("genres").beginArray();
  for (const auto& g : row.Genres) o.value(g);
  o.endArray();
  idOrNull(o.key("grandparentId"), row.GrandparentID);
  o.key("grandparentImages");
  if (row.MetadataType == "episode" && row.GrandparentID) {
    o.beginObject();
    o.key("poster").value(art.of(*row.GrandparentID).poster);
    o.endObject();
  } else {
    o.null();
  }
  textOrNull(o.key("grandparentTitle"), row.GrandparentTitle);
  o.key("guid").value(row.GUID);
  o.key("id").value(std::to_string(row.ID));
  auto images = art.of(row.ID);
  o.key("images").beginObject();
  o.key("backdrop").value(images.backdrop);
  o.key("poster").value(images.poster);
  o.key("thumb").value(images.thumb);
  o.endObject();
  o.key("index").valueOrNull(row.Idx);
  o.key("key").value("/v1/items/" + std::to_string(row.ID));
  o.key("media").beginArray();
  for (const auto& m : row.Media) writeMedia(o, m, withPaths);
  o.endArray();
  o.key("onDeck");
  if (card) {
    o.beginObject();
    o.key("playedAt");
    if (card->PlayedAt > 0) {
      o.value(iso(card->PlayedAt));
    } else {
      o.null();
    }
    o.key("resume").value(card->Resume);
    o.endObject();
  } else {
    o.null();
  }
  idOrNull(o.key("parentId"), row.ParentID);
  o.key("parentIndex").valueOrNull(row.ParentIndex);
  o.key("rating").valueOrNull(row.Rating);
  o.key("ratings").beginArray();
  for (const auto& r : row.Ratings) {
    o.beginObject();
    o.key("provider").value(r.Provider);
    o.key("value").value(r.Value);
    if (r.Votes) o.key("votes").value(*r.Votes);
    o.endObject();
  }
  o.endArray();
  textOrNull(o.key("releaseDate"), row.ReleaseDate);
  o.key("runtimeMs").value(runtimeOf(row));
  o.key("sortTitle").value(row.SortTitle);
  o.key("studio").value(row.Studio);
  o.key("summary").value(row.Summary);
  o.key("tagline").value(row.Tagline);
  o.key("title").value(row.Title);
  o.key("type").value(row.MetadataType);
  o.key("updatedAt").value(iso(row.UpdatedAt));
  o.key("userState");
  writeUserState(o, row.State);
  o.key("year").valueOrNull(row.Year);
  o.endObject();
}

// The text one writer call makes, read back as a value.
template <class Write>
boost::json::value parsed(Write&& write) {
  std::string text;
  base::JSONWriter o(text);
  write(o);
  return boost::json::parse(text);
}

}  // namespace

void writeItem(base::JSONWriter& out, const Artwork& art, const store::ItemRow& row, bool withPaths) {
  writeItemObject(out, art, row, withPaths, nullptr);
}

void writeItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::ItemRow>& rows) {
  out.beginArray();
  for (const auto& r : rows) writeItemObject(out, art, r, false, nullptr);
  out.endArray();
}

void writeOnDeckItem(base::JSONWriter& out, const Artwork& art, const store::OnDeckRow& card) {
  writeItemObject(out, art, card.Item, false, &card);
}

void writeOnDeckItems(base::JSONWriter& out, const Artwork& art, const std::vector<store::OnDeckRow>& cards) {
  out.beginArray();
  for (const auto& c : cards) writeOnDeckItem(out, art, c);
  out.endArray();
}

boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeItem(o, art, row, withPaths); }).as_object();
}

boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeItems(o, art, rows); }).as_array();
}

boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card) {
  Artwork art(assetsDir);
  return parsed([&](base::JSONWriter& o) { writeOnDeckItem(o, art, card); }).as_object();
}

void writeListMeta(base::JSONWriter& out, const ListMeta& m) {
  out.beginObject();
  out.key("offset").value(m.offset);
  out.key("limit").value(m.limit);
  out.key("total").value(m.total);
  if (m.seed) out.key("seed").value(*m.seed);
  out.endObject();
}

boost::json::object listMetaJSON(const ListMeta& m) {
  return parsed([&](base::JSONWriter& o) { writeListMeta(o, m); }).as_object();
}

boost::json::object listJSON(boost::json::array items, const ListMeta& m) {
  boost::json::object o;
  o["items"] = std::move(items);
  o["meta"] = listMetaJSON(m);
  return o;
}

void writeItemReply(listener::ResponseWriter& w, const Artwork& art, const store::ItemRow& row, bool withPaths) {
  std::string text;
  text.reserve(ReplyBytesPerItem);
  base::JSONWriter o(text, true);
  writeItem(o, art, row, withPaths);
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
  text.reserve(ReplyBytesPerItem * (rows.size() + 1));
  base::JSONWriter o(text, true);
  o.beginObject();
  o.key("items");
  writeItems(o, art, rows);
  o.key("meta");
  writeListMeta(o, m);
  o.endObject();
  writeJSONText(w, 200, std::move(text));
}

}  // namespace orvo::api
