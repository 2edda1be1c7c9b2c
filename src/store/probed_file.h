// Probe records: a media file as the scan pipeline commits it, and what the commit returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::store {

// One embedded stream as probed.
struct ProbedStream {
  int Index = 0;
  std::string Type;  // "video", "audio" or "subtitle"
  std::string Codec;
  std::string Language;
  std::string Profile;
  int Channels = 0;
  int Width = 0;
  int Height = 0;
  int64_t Bitrate = 0;
  int Level = 0;
  int BitDepth = 0;
  double FrameRate = 0;
  std::string ColorTransfer;
  std::string ColorPrimaries;
  std::string ColorSpace;
  std::string ColorRange;
  std::string PixFmt;
  std::string CodecTag;
  int DVProfile = 0;
  int DVLevel = 0;
  int DVBLCompatID = 0;
  bool DVRPU = false;
  bool DVEL = false;
  bool DVBL = false;
  bool HDR10Plus = false;
  bool HDRMetadata = false;
  int CodedWidth = 0;
  int CodedHeight = 0;
  int RefFrames = 0;
  std::string ChromaLocation;
  std::string FieldOrder;
  std::string SampleAspectRatio;
  int SampleRate = 0;
  std::string ChannelLayout;
  bool Default = false;
  bool Forced = false;
  bool HearingImpaired = false;
  bool AttachedPic = false;
  std::string Title;
};

// One container chapter.
struct ProbedChapter {
  int Idx = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Title;
};

// One media file as the scan pipeline commits it.
struct ProbedFile {
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;
  std::string ContentHash;
  std::string MovieHash;  // empty: none
  std::string Title;
  std::string SortTitle;
  std::optional<int> Year;
  std::map<std::string, std::string> ExternalIDs;  // provider -> id, for a new item only
  std::string MetadataType;                        // "movie" (also when empty) or "episode"
  int64_t ParentID = 0;                            // the season of an episode
  std::optional<int> Idx;                          // the episode number
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  int64_t Bitrate = 0;
  int Width = 0;
  int Height = 0;
  int64_t DurationMs = 0;
  std::vector<ProbedStream> Streams;
  std::vector<ProbedChapter> Chapters;
  int ProbeVersion = 0;
};

// The outcome of one commit.
struct UpsertResult {
  int64_t ItemID = 0;
  int64_t PartID = 0;
  bool Created = false;                   // the item row was made by this commit
  std::vector<int64_t> ReplacedPartIDs;   // parts of the media version that sat at the same path
};

// The stored facts of one part, for the scan pipeline's diff of a folder against the catalogue.
struct PartStat {
  int64_t PartID = 0;
  int64_t ItemID = 0;
  int64_t MediaID = 0;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t MtimeNs = 0;
  std::string ContentHash;
  std::string MovieHash;
  int ProbeVersion = 0;
};

}  // namespace orvo::store
