// Item rows as clients see them: one item with its place in the show tree, the asking
// principal's state, genres, provider ratings and the media tree (media, parts, streams).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decision/streams.h"
#include "store/user_state.h"

namespace orvo::store {

// A principal's allowed libraries (also declared in store.h): nullopt = every library,
// otherwise exactly these (an empty list sees nothing).
using AllowedLibs = std::optional<std::vector<int64_t>>;

// One provider's score of an item.
struct ItemRating {
  std::string Provider;
  double Value = 0;
  std::optional<int64_t> Votes;

  bool operator==(const ItemRating&) const = default;
};

// One stored stream of a part.
struct StreamRow {
  int64_t Index = 0;
  std::string Type;  // "video", "audio" or "subtitle"
  std::optional<std::string> Codec;
  std::optional<std::string> Language;
  std::optional<int64_t> Channels;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> Bitrate;
  std::optional<double> FrameRate;
  std::optional<std::string> Profile;
  std::optional<int64_t> Level;
  std::optional<int64_t> BitDepth;
  std::optional<std::string> ColorTransfer;
  std::optional<std::string> ColorPrimaries;
  std::optional<std::string> ColorSpace;
  std::optional<std::string> ColorRange;
  std::optional<std::string> PixFmt;
  std::optional<std::string> CodecTag;
  std::optional<int64_t> DVProfile;
  std::optional<int64_t> DVLevel;
  std::optional<int64_t> DVBLCompatID;
  bool DVRPU = false;
  bool DVEL = false;
  bool DVBL = false;
  bool HDR10Plus = false;
  bool HDRMetadata = false;
  std::optional<std::string> ChromaLocation;
  std::optional<int64_t> CodedWidth;
  std::optional<int64_t> CodedHeight;
  std::optional<int64_t> RefFrames;
  std::optional<std::string> FieldOrder;
  std::optional<std::string> SampleAspectRatio;
  std::optional<int64_t> SampleRate;
  std::optional<std::string> ChannelLayout;
  bool Default = false;
  bool Forced = false;
  bool HearingImpaired = false;
  bool AttachedPic = false;
  bool External = false;
  std::optional<std::string> Path;    // a sidecar or managed subtitle file
  std::optional<std::string> Source;  // the download source of a managed subtitle
  std::optional<std::string> Title;

  // The playback decision's view of this video stream; probeVersion is the owning part's.
  decision::VideoStream DecisionVideo(int probeVersion) const;

  bool operator==(const StreamRow&) const = default;
};

// One file of a media version.
struct PartRow {
  int64_t ID = 0;
  int64_t LibraryID = 0;  // its item's
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;  // the file's modification time as the scan recorded it
  std::optional<int64_t> DurationMs;
  int ProbeVersion = 0;
  std::vector<StreamRow> Streams;
  // The file its probe read (0: none recorded), the real folder it lay in, and its library's
  // locations (below which the links on the way to its files are judged); filled by the playback
  // read (PartForPlayback) alone.
  uint64_t Dev = 0, Ino = 0;
  std::string RealDir;
  std::vector<std::string> Locations;

  bool operator==(const PartRow&) const = default;
};

// One media version of an item.
struct MediaRow {
  int64_t ID = 0;
  std::optional<std::string> Container;
  std::optional<std::string> VideoCodec;
  std::optional<std::string> AudioCodec;
  std::optional<int64_t> Bitrate;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<int64_t> DurationMs;
  std::vector<PartRow> Parts;

  bool operator==(const MediaRow&) const = default;
};

// One catalogue item as clients see it.
struct ItemRow {
  int64_t ID = 0;
  int64_t LibraryID = 0;
  std::string GUID;
  std::string MetadataType;  // "movie", "show", "season" or "episode"
  std::string Title;
  std::string SortTitle;
  std::optional<int64_t> Year;
  std::string Summary;
  std::string Tagline;
  std::string ContentRating;
  std::string Studio;
  std::optional<std::string> ReleaseDate;
  std::optional<int64_t> RuntimeMs;
  std::optional<double> Rating;
  std::vector<ItemRating> Ratings;
  std::vector<std::string> Genres;
  int64_t AddedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<MediaRow> Media;
  std::map<std::string, std::string> ExternalIDs;  // filled by ItemByID only
  UserState State;
  std::optional<int64_t> Idx;  // a season's or an episode's number
  std::optional<std::string> AirDate;
  std::optional<int64_t> ParentID;
  std::optional<int64_t> ParentIndex;  // an episode's season number
  std::optional<int64_t> GrandparentID;
  std::optional<std::string> GrandparentTitle;
  int64_t ChildCount = 0;  // live children
};

// One page of children and the number of children in all.
struct ChildPage {
  std::vector<ItemRow> Items;
  int64_t Total = 0;
};

// One continue-watching or next-up card.
struct OnDeckRow {
  ItemRow Item;
  int64_t PlayedAt = 0;  // the view that produced the card; 0 when nothing was viewed (next up)
  bool Resume = false;   // the viewed item itself, not the episode after it
};

}  // namespace orvo::store
