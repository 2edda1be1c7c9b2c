// What a probe learns about a media file: its streams, its chapters and the container's facts.
// The prober fills these records, the catalogue stores them and the scanner carries them between
// the two, so they live below all three.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::mediafacts {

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
  int Idx = 0;  // position among the kept chapters, from 0
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Title;
};

// The facts of one probed file: the media row's columns, the part's streams and chapters, and
// the version of the probe that produced them.
struct MediaFacts {
  std::string Container;   // format name up to its first ","
  std::string VideoCodec;  // main video stream (the first that is no attached picture)
  std::string AudioCodec;  // first audio stream with a codec name
  int64_t Bitrate = 0;     // bit/s; 0 when unknown
  int Width = 0;           // size of the main video stream
  int Height = 0;
  int64_t DurationMs = 0;               // truncated; 0 when unknown
  std::vector<ProbedStream> Streams;    // video, audio and subtitle streams in order
  std::vector<ProbedChapter> Chapters;  // valid chapters, numbered from 0
  int ProbeVersion = 0;
};

}  // namespace orvo::mediafacts
