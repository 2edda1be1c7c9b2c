#include "api/item_json.h"

#include <sys/stat.h>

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

void putText(JSONMap& m, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) m[key] = *v;
}
void putKnown(JSONMap& m, const char* key, const std::optional<int64_t>& v) {
  if (v) m[key] = *v;
}
void putPositive(JSONMap& m, const char* key, const std::optional<int64_t>& v) {
  if (v && *v > 0) m[key] = *v;
}

boost::json::object streamJSON(const store::StreamRow& s, int probeVersion) {
  JSONMap m;
  m["index"] = s.Index;
  m["type"] = s.Type;
  m["codec"] = s.Codec.value_or("");
  m["language"] = s.Language.value_or("");
  m["channels"] = s.Channels.value_or(0);
  m["width"] = s.Width.value_or(0);
  m["height"] = s.Height.value_or(0);
  m["bitrate"] = s.Bitrate.value_or(0);
  m["frameRate"] = s.FrameRate.value_or(0.0);
  m["default"] = s.Default;
  m["forced"] = s.Forced;
  m["hearingImpaired"] = s.HearingImpaired;
  m["external"] = s.External;
  m["source"] = s.Source.value_or("");
  m["title"] = s.Title.value_or("");
  putText(m, "profile", s.Profile);
  putKnown(m, "level", s.Level);
  putKnown(m, "bitDepth", s.BitDepth);
  putText(m, "colorTransfer", s.ColorTransfer);
  if (s.Type == "video") {
    putText(m, "colorPrimaries", s.ColorPrimaries);
    putText(m, "colorSpace", s.ColorSpace);
    putText(m, "colorRange", s.ColorRange);
    putText(m, "pixelFormat", s.PixFmt);
    putText(m, "codecTag", s.CodecTag);
    putText(m, "chromaLocation", s.ChromaLocation);
    putText(m, "fieldOrder", s.FieldOrder);
    putText(m, "sampleAspectRatio", s.SampleAspectRatio);
    putPositive(m, "codedWidth", s.CodedWidth);
    putPositive(m, "codedHeight", s.CodedHeight);
    putPositive(m, "refFrames", s.RefFrames);
    videoRangeJSON(m, s, probeVersion);
  } else if (s.Type == "audio") {
    putPositive(m, "sampleRate", s.SampleRate);
    putText(m, "channelLayout", s.ChannelLayout);
  }
  return SortedObject(std::move(m));
}

boost::json::object partJSON(const store::PartRow& p, const std::optional<std::string>& container, bool withPaths) {
  boost::json::array streams;
  for (const auto& s : p.Streams)
    if (!s.AttachedPic) streams.push_back(streamJSON(s, p.ProbeVersion));
  JSONMap m;
  m["id"] = std::to_string(p.ID);
  m["fileName"] = std::string(base::PathBase(p.Path));
  m["sizeBytes"] = p.SizeBytes;
  m["durationMs"] = p.DurationMs.value_or(0);
  m["container"] = container.value_or("");
  m["streams"] = std::move(streams);
  if (withPaths) m["path"] = p.Path;
  return SortedObject(std::move(m));
}

boost::json::object mediaJSON(const store::MediaRow& media, bool withPaths) {
  boost::json::array parts;
  for (const auto& p : media.Parts) parts.push_back(partJSON(p, media.Container, withPaths));
  JSONMap m;
  m["id"] = std::to_string(media.ID);
  m["container"] = media.Container.value_or("");
  m["videoCodec"] = media.VideoCodec.value_or("");
  m["audioCodec"] = media.AudioCodec.value_or("");
  m["bitrate"] = media.Bitrate.value_or(0);
  m["width"] = media.Width.value_or(0);
  m["height"] = media.Height.value_or(0);
  m["durationMs"] = media.DurationMs.value_or(0);
  m["parts"] = std::move(parts);
  return SortedObject(std::move(m));
}

boost::json::object userStateJSON(const store::UserState& s) {
  JSONMap m;
  m["watched"] = s.Watched;
  m["viewOffsetMs"] = s.ViewOffsetMs;
  m["viewCount"] = s.ViewCount;
  m["rating"] = orNull(s.Rating);
  m["lastPlayedAt"] = s.LastViewedAt ? boost::json::value(iso(*s.LastViewedAt)) : nullptr;
  m["audioStreamIndex"] = orNull(s.AudioStreamIndex);
  m["subtitleStreamIndex"] = orNull(s.SubtitleStreamIndex);
  return SortedObject(std::move(m));
}

boost::json::object imagesJSON(std::string_view assetsDir, int64_t itemID) {
  JSONMap m;
  m["poster"] = hasPoster(assetsDir, itemID);
  m["backdrop"] = hasBackdrop(assetsDir, itemID);
  m["thumb"] = hasThumb(assetsDir, itemID);
  return SortedObject(std::move(m));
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

void videoRangeJSON(JSONMap& stream, const store::StreamRow& row, int probeVersion) {
  decision::VideoStream v = row.DecisionVideo(probeVersion);
  stream["videoRange"] = decision::RangeOf(&v).Name;
  if (v.HDR10Plus) stream["hdr10Plus"] = true;
  if (v.DV) {
    JSONMap dv;
    dv["profile"] = v.DV->Profile;
    dv["level"] = v.DV->Level;
    dv["blCompatId"] = v.DV->BLCompatID;
    dv["rpuPresent"] = v.DV->RPU;
    dv["elPresent"] = v.DV->EL;
    dv["blPresent"] = v.DV->BL;
    stream["dolbyVision"] = SortedObject(std::move(dv));
  }
}

boost::json::object itemJSON(std::string_view assetsDir, const store::ItemRow& row, bool withPaths) {
  boost::json::array genres;
  for (const auto& g : row.Genres) genres.push_back(boost::json::value(g));
  boost::json::array ratings;
  for (const auto& r : row.Ratings) {
    JSONMap rm;
    rm["provider"] = r.Provider;
    rm["value"] = r.Value;
    if (r.Votes) rm["votes"] = *r.Votes;
    ratings.push_back(SortedObject(std::move(rm)));
  }
  boost::json::array externalIDs;
  for (const auto& [provider, id] : row.ExternalIDs) {
    JSONMap em;
    em["provider"] = provider;
    em["id"] = id;
    externalIDs.push_back(SortedObject(std::move(em)));
  }
  boost::json::array media;
  for (const auto& m : row.Media) media.push_back(mediaJSON(m, withPaths));

  JSONMap m;
  m["id"] = std::to_string(row.ID);
  m["key"] = "/v1/items/" + std::to_string(row.ID);
  m["guid"] = row.GUID;
  m["type"] = row.MetadataType;
  m["title"] = row.Title;
  m["sortTitle"] = row.SortTitle;
  m["year"] = orNull(row.Year);
  m["summary"] = row.Summary;
  m["tagline"] = row.Tagline;
  m["contentRating"] = row.ContentRating;
  m["genres"] = std::move(genres);
  m["studio"] = row.Studio;
  m["releaseDate"] = textOrNull(row.ReleaseDate);
  m["rating"] = orNull(row.Rating);
  m["ratings"] = std::move(ratings);
  m["runtimeMs"] = runtimeOf(row);
  m["externalIds"] = std::move(externalIDs);
  m["addedAt"] = iso(row.AddedAt);
  m["updatedAt"] = iso(row.UpdatedAt);
  m["images"] = imagesJSON(assetsDir, row.ID);
  m["media"] = std::move(media);
  m["userState"] = userStateJSON(row.State);
  m["index"] = orNull(row.Idx);
  m["parentId"] = idOrNull(row.ParentID);
  m["parentIndex"] = orNull(row.ParentIndex);
  m["grandparentId"] = idOrNull(row.GrandparentID);
  m["grandparentTitle"] = textOrNull(row.GrandparentTitle);
  m["airDate"] = textOrNull(row.AirDate);
  if (row.MetadataType == "episode" && row.GrandparentID) {
    JSONMap gi;
    gi["poster"] = hasPoster(assetsDir, *row.GrandparentID);
    m["grandparentImages"] = SortedObject(std::move(gi));
  } else {
    m["grandparentImages"] = nullptr;
  }
  m["onDeck"] = nullptr;
  bool container = row.MetadataType == "show" || row.MetadataType == "season";
  m["childCount"] = container ? boost::json::value(row.ChildCount) : nullptr;
  return SortedObject(std::move(m));
}

boost::json::array itemsJSON(std::string_view assetsDir, const std::vector<store::ItemRow>& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(itemJSON(assetsDir, r, false));
  return out;
}

boost::json::object onDeckItemJSON(std::string_view assetsDir, const store::OnDeckRow& card) {
  boost::json::object item = itemJSON(assetsDir, card.Item, false);
  JSONMap d;
  d["playedAt"] = card.PlayedAt > 0 ? boost::json::value(iso(card.PlayedAt)) : nullptr;
  d["resume"] = card.Resume;
  item["onDeck"] = SortedObject(std::move(d));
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
