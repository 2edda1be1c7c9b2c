#include "api/item_json.h"

#include <sys/stat.h>

#include "api/reply.h"
#include "base/paths.h"
#include "decision/range.h"

namespace orvo::api {

namespace {

std::string artworkPath(std::string_view assetsDir, int64_t itemID, std::string_view file) {
  return base::JoinPath(base::JoinPath(base::JoinPath(assetsDir, "items"), std::to_string(itemID)), file);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

boost::json::value orNull(const std::optional<int64_t>& v) { return v ? boost::json::value(*v) : nullptr; }
boost::json::value orNull(const std::optional<double>& v) { return v ? boost::json::value(*v) : nullptr; }
// Null for an unknown or empty text.
boost::json::value textOrNull(const std::optional<std::string>& v) {
  return v && !v->empty() ? boost::json::value(*v) : nullptr;
}
boost::json::value idOrNull(const std::optional<int64_t>& v) {
  return v ? boost::json::value(std::to_string(*v)) : nullptr;
}

// The first media version with a known, non-zero duration; else the stored running time; else 0.
int64_t runtimeOf(const store::ItemRow& row) {
  for (const auto& m : row.Media)
    if (m.DurationMs && *m.DurationMs != 0) return *m.DurationMs;
  return row.RuntimeMs.value_or(0);
}

// Objects below are written with their keys in byte order (the order every reply object has),
// straight into the object: no map to sort them first.
void putText(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) o.emplace(key, *v);
}
void putKnown(boost::json::object& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v) o.emplace(key, *v);
}
void putPositive(boost::json::object& o, std::string_view key, const std::optional<int64_t>& v) {
  if (v && *v > 0) o.emplace(key, *v);
}

boost::json::object streamJSON(const store::StreamRow& s, int probeVersion) {
  bool video = s.Type == "video", audio = s.Type == "audio";
  boost::json::object o;
  o.reserve(40);
  putKnown(o, "bitDepth", s.BitDepth);
  o.emplace("bitrate", s.Bitrate.value_or(0));
  if (audio) putText(o, "channelLayout", s.ChannelLayout);
  o.emplace("channels", s.Channels.value_or(0));
  if (video) putText(o, "chromaLocation", s.ChromaLocation);
  o.emplace("codec", s.Codec.value_or(""));
  if (video) {
    putText(o, "codecTag", s.CodecTag);
    putPositive(o, "codedHeight", s.CodedHeight);
    putPositive(o, "codedWidth", s.CodedWidth);
    putText(o, "colorPrimaries", s.ColorPrimaries);
    putText(o, "colorRange", s.ColorRange);
    putText(o, "colorSpace", s.ColorSpace);
  }
  putText(o, "colorTransfer", s.ColorTransfer);
  o.emplace("default", s.Default);
  // The dynamic range as the playback decision sees the stream.
  decision::VideoStream v;
  if (video) {
    v = s.DecisionVideo(probeVersion);
    if (v.DV) {
      const auto& dv = *v.DV;
      o.emplace("dolbyVision", boost::json::object{{"blCompatId", dv.BLCompatID}, {"blPresent", dv.BL}, {"elPresent", dv.EL},
                                                   {"level", dv.Level}, {"profile", dv.Profile}, {"rpuPresent", dv.RPU}});
    }
  }
  o.emplace("external", s.External);
  if (video) putText(o, "fieldOrder", s.FieldOrder);
  o.emplace("forced", s.Forced);
  o.emplace("frameRate", s.FrameRate.value_or(0.0));
  if (video && v.HDR10Plus) o.emplace("hdr10Plus", true);
  o.emplace("hearingImpaired", s.HearingImpaired);
  o.emplace("height", s.Height.value_or(0));
  o.emplace("index", s.Index);
  o.emplace("language", s.Language.value_or(""));
  putKnown(o, "level", s.Level);
  if (video) putText(o, "pixelFormat", s.PixFmt);
  putText(o, "profile", s.Profile);
  if (video) putPositive(o, "refFrames", s.RefFrames);
  if (video) putText(o, "sampleAspectRatio", s.SampleAspectRatio);
  if (audio) putPositive(o, "sampleRate", s.SampleRate);
  o.emplace("source", s.Source.value_or(""));
  o.emplace("title", s.Title.value_or(""));
  o.emplace("type", s.Type);
  if (video) o.emplace("videoRange", decision::RangeOf(&v).Name);
  o.emplace("width", s.Width.value_or(0));
  return o;
}

boost::json::object partJSON(const store::PartRow& p, const std::optional<std::string>& container, bool withPaths) {
  boost::json::array streams;
  streams.reserve(p.Streams.size());
  for (const auto& s : p.Streams)
    if (!s.AttachedPic) streams.push_back(streamJSON(s, p.ProbeVersion));
  boost::json::object o;
  o.reserve(8);
  o.emplace("container", container.value_or(""));
  o.emplace("durationMs", p.DurationMs.value_or(0));
  o.emplace("fileName", base::PathBase(p.Path));
  o.emplace("id", std::to_string(p.ID));
  if (withPaths) o.emplace("path", p.Path);
  o.emplace("sizeBytes", p.SizeBytes);
  o.emplace("streams", std::move(streams));
  return o;
}

boost::json::object mediaJSON(const store::MediaRow& media, bool withPaths) {
  boost::json::array parts;
  parts.reserve(media.Parts.size());
  for (const auto& p : media.Parts) parts.push_back(partJSON(p, media.Container, withPaths));
  boost::json::object o;
  o.reserve(9);
  o.emplace("audioCodec", media.AudioCodec.value_or(""));
  o.emplace("bitrate", media.Bitrate.value_or(0));
  o.emplace("container", media.Container.value_or(""));
  o.emplace("durationMs", media.DurationMs.value_or(0));
  o.emplace("height", media.Height.value_or(0));
  o.emplace("id", std::to_string(media.ID));
  o.emplace("parts", std::move(parts));
  o.emplace("videoCodec", media.VideoCodec.value_or(""));
  o.emplace("width", media.Width.value_or(0));
  return o;
}

boost::json::object userStateJSON(const store::UserState& s) {
  return boost::json::object{{"audioStreamIndex", orNull(s.AudioStreamIndex)},
                             {"lastPlayedAt", s.LastViewedAt ? boost::json::value(iso(*s.LastViewedAt)) : nullptr},
                             {"rating", orNull(s.Rating)},
                             {"subtitleStreamIndex", orNull(s.SubtitleStreamIndex)},
                             {"viewCount", s.ViewCount},
                             {"viewOffsetMs", s.ViewOffsetMs},
                             {"watched", s.Watched}};
}

boost::json::object imagesJSON(std::string_view assetsDir, int64_t itemID) {
  return boost::json::object{{"backdrop", hasBackdrop(assetsDir, itemID)},
                             {"poster", hasPoster(assetsDir, itemID)},
                             {"thumb", hasThumb(assetsDir, itemID)}};
}

}  // namespace

std::string posterPath(std::string_view assetsDir, int64_t itemID) { return artworkPath(assetsDir, itemID, "poster.jpg"); }
std::string backdropPath(std::string_view assetsDir, int64_t itemID) {
  return artworkPath(assetsDir, itemID, "backdrop.jpg");
}
std::string thumbPath(std::string_view assetsDir, int64_t itemID) { return artworkPath(assetsDir, itemID, "thumb.jpg"); }
bool hasPoster(std::string_view assetsDir, int64_t itemID) { return exists(posterPath(assetsDir, itemID)); }
bool hasBackdrop(std::string_view assetsDir, int64_t itemID) { return exists(backdropPath(assetsDir, itemID)); }
bool hasThumb(std::string_view assetsDir, int64_t itemID) { return exists(thumbPath(assetsDir, itemID)); }

boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths) {
  boost::json::array genres;
  genres.reserve(row.Genres.size());
  for (const auto& g : row.Genres) genres.emplace_back(g);
  boost::json::array ratings;
  for (const auto& r : row.Ratings) {
    boost::json::object ro{{"provider", r.Provider}, {"value", r.Value}};
    if (r.Votes) ro.emplace("votes", *r.Votes);
    ratings.push_back(std::move(ro));
  }
  boost::json::array externalIDs;
  for (const auto& [provider, id] : row.ExternalIDs) externalIDs.push_back(boost::json::object{{"id", id}, {"provider", provider}});
  boost::json::array media;
  media.reserve(row.Media.size());
  for (const auto& m : row.Media) media.push_back(mediaJSON(m, withPaths));
  boost::json::value grandparentImages = nullptr;
  if (row.MetadataType == "episode" && row.GrandparentID)
    grandparentImages = boost::json::object{{"poster", hasPoster(assetsDir, *row.GrandparentID)}};
  bool container = row.MetadataType == "show" || row.MetadataType == "season";

  boost::json::object o;
  o.reserve(31);
  o.emplace("addedAt", iso(row.AddedAt));
  o.emplace("airDate", textOrNull(row.AirDate));
  o.emplace("childCount", container ? boost::json::value(row.ChildCount) : nullptr);
  o.emplace("contentRating", row.ContentRating);
  o.emplace("externalIds", std::move(externalIDs));
  o.emplace("genres", std::move(genres));
  o.emplace("grandparentId", idOrNull(row.GrandparentID));
  o.emplace("grandparentImages", std::move(grandparentImages));
  o.emplace("grandparentTitle", textOrNull(row.GrandparentTitle));
  o.emplace("guid", row.GUID);
  o.emplace("id", std::to_string(row.ID));
  o.emplace("images", imagesJSON(assetsDir, row.ID));
  o.emplace("index", orNull(row.Idx));
  o.emplace("key", "/v1/items/" + std::to_string(row.ID));
  o.emplace("media", std::move(media));
  o.emplace("onDeck", nullptr);
  o.emplace("parentId", idOrNull(row.ParentID));
  o.emplace("parentIndex", orNull(row.ParentIndex));
  o.emplace("rating", orNull(row.Rating));
  o.emplace("ratings", std::move(ratings));
  o.emplace("releaseDate", textOrNull(row.ReleaseDate));
  o.emplace("runtimeMs", runtimeOf(row));
  o.emplace("sortTitle", row.SortTitle);
  o.emplace("studio", row.Studio);
  o.emplace("summary", row.Summary);
  o.emplace("tagline", row.Tagline);
  o.emplace("title", row.Title);
  o.emplace("type", row.MetadataType);
  o.emplace("updatedAt", iso(row.UpdatedAt));
  o.emplace("userState", userStateJSON(row.State));
  o.emplace("year", orNull(row.Year));
  return o;
}

boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(itemJSON(assetsDir, r, false));
  return out;
}

boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card) {
  boost::json::object item = itemJSON(assetsDir, card.Item, false);
  item["onDeck"] = boost::json::object{{"playedAt", card.PlayedAt > 0 ? boost::json::value(iso(card.PlayedAt)) : nullptr},
                                       {"resume", card.Resume}};
  return item;
}

boost::json::array onDeckJSON(std::string_view assetsDir, const std::vector<store::OnDeckRow>& cards) {
  boost::json::array out;
  out.reserve(cards.size());
  for (const auto& c : cards) out.push_back(onDeckItemJSON(assetsDir, c));
  return out;
}

boost::json::object listMetaJSON(const ListMeta& m) {
  boost::json::object o;
  o["offset"] = m.offset;
  o["limit"] = m.limit;
  o["total"] = m.total;
  if (m.seed) o["seed"] = *m.seed;
  return o;
}

boost::json::object listJSON(boost::json::array items, const ListMeta& m) {
  boost::json::object o;
  o["items"] = std::move(items);
  o["meta"] = listMetaJSON(m);
  return o;
}

}  // namespace orvo::api
