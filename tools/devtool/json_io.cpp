#include "json_io.h"

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace orvo::devtool {

namespace json = boost::json;

namespace {

void writeLine(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
}

}  // namespace

base::Result<json::value> ReadRequest() {
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) text.append(buf, n);
  if (std::ferror(stdin)) return base::Fail("reading standard input failed");
  return base::ParseJSON(text);
}

int PrintJSON(const boost::json::value& v) {
  writeLine(stdout, base::WriteJSON(v));
  return 0;
}

int PrintError(std::string_view message) {
  writeLine(stderr, message);
  return 1;
}

int PrintUsage(std::string_view usage) {
  writeLine(stderr, "usage: orvo-devtool " + std::string(usage));
  return 2;
}

json::value DolbyVisionJSON(const decision::DolbyVision& dv) {
  return json::object{{"profile", dv.Profile}, {"level", dv.Level}, {"blCompatId", dv.BLCompatID},
                      {"rpu", dv.RPU},         {"el", dv.EL},       {"bl", dv.BL}};
}

void ReadDolbyVision(base::JSONFields& f, decision::DolbyVision& dv) {
  f.integer("profile", dv.Profile);
  f.integer("level", dv.Level);
  f.integer("blCompatId", dv.BLCompatID);
  f.boolean("rpu", dv.RPU);
  f.boolean("el", dv.EL);
  f.boolean("bl", dv.BL);
}

json::value PlanJSON(const decision::Plan& p) {
  return json::object{
      {"videoStreamIndex", p.VideoStreamIndex},
      {"audioStreamIndex", p.AudioStreamIndex},
      {"subtitleStreamIndex", p.SubtitleStreamIndex},
      {"subtitleRelIndex", p.SubtitleRelIndex},
      {"subtitleCodec", p.SubtitleCodec},
      {"subtitleExternalPath", p.SubtitleExternalPath},
      {"subtitleCharenc", p.SubtitleCharenc},
      {"videoCodec", p.VideoCodec},
      {"targetWidth", p.TargetWidth},
      {"targetHeight", p.TargetHeight},
      {"targetBitrateKbps", p.TargetBitrateKbps},
      {"targetLevel", p.TargetLevel},
      {"frameRate", p.FrameRate},
      {"toneMap", p.ToneMap},
      {"toneMapAlgorithm", p.ToneMapAlgorithm},
      {"audioCodec", p.AudioCodec},
      {"audioChannels", p.AudioChannels},
      {"audioBitrateKbps", p.AudioBitrateKbps},
      {"sourceAudioCodec", p.SourceAudioCodec},
      {"audioEndMs", p.AudioEndMs},
      {"segmentSeconds", p.SegmentSeconds},
      {"videoCodecTag", p.VideoCodecTag},
      {"audioCodecTag", p.AudioCodecTag},
      {"sourceWidth", p.SourceWidth},
      {"sourceHeight", p.SourceHeight},
      {"sourceBitrateKbps", p.SourceBitrateKbps},
      {"sourceVideoCodec", p.SourceVideoCodec},
      {"sourceVideoProfile", p.SourceVideoProfile},
      {"sourceBitDepth", p.SourceBitDepth},
      {"sourceColorTransfer", p.SourceColorTransfer},
      {"sourceColorPrimaries", p.SourceColorPrimaries},
      {"sourceColorSpace", p.SourceColorSpace},
      {"sourceVideoRange", p.SourceVideoRange},
      {"sourceDoVi", p.SourceDoVi ? DolbyVisionJSON(*p.SourceDoVi) : json::value(nullptr)},
      {"outputRange", p.OutputRange},
      {"doViSignal", p.DoViSignal},
      {"stripDoVi", p.StripDoVi},
      {"stripHdr10Plus", p.StripHDR10Plus},
      {"supplementalCodecs", p.SupplementalCodecs},
  };
}

void ReadPlan(base::JSONFields& f, decision::Plan& p) {
  f.integer("videoStreamIndex", p.VideoStreamIndex);
  f.integer("audioStreamIndex", p.AudioStreamIndex);
  f.integer("subtitleStreamIndex", p.SubtitleStreamIndex);
  f.integer("subtitleRelIndex", p.SubtitleRelIndex);
  f.text("subtitleCodec", p.SubtitleCodec);
  f.text("subtitleExternalPath", p.SubtitleExternalPath);
  f.text("subtitleCharenc", p.SubtitleCharenc);
  f.text("videoCodec", p.VideoCodec);
  f.integer("targetWidth", p.TargetWidth);
  f.integer("targetHeight", p.TargetHeight);
  f.integer("targetBitrateKbps", p.TargetBitrateKbps);
  f.text("targetLevel", p.TargetLevel);
  f.number("frameRate", p.FrameRate);
  f.boolean("toneMap", p.ToneMap);
  f.text("toneMapAlgorithm", p.ToneMapAlgorithm);
  f.text("audioCodec", p.AudioCodec);
  f.integer("audioChannels", p.AudioChannels);
  f.integer("audioBitrateKbps", p.AudioBitrateKbps);
  f.text("sourceAudioCodec", p.SourceAudioCodec);
  f.integer("audioEndMs", p.AudioEndMs);
  f.integer("segmentSeconds", p.SegmentSeconds);
  f.text("videoCodecTag", p.VideoCodecTag);
  f.text("audioCodecTag", p.AudioCodecTag);
  f.integer("sourceWidth", p.SourceWidth);
  f.integer("sourceHeight", p.SourceHeight);
  f.integer("sourceBitrateKbps", p.SourceBitrateKbps);
  f.text("sourceVideoCodec", p.SourceVideoCodec);
  f.text("sourceVideoProfile", p.SourceVideoProfile);
  f.integer("sourceBitDepth", p.SourceBitDepth);
  f.text("sourceColorTransfer", p.SourceColorTransfer);
  f.text("sourceColorPrimaries", p.SourceColorPrimaries);
  f.text("sourceColorSpace", p.SourceColorSpace);
  f.text("sourceVideoRange", p.SourceVideoRange);
  f.object("sourceDoVi", [&](base::JSONFields& df) { ReadDolbyVision(df, p.SourceDoVi.emplace()); });
  f.text("outputRange", p.OutputRange);
  f.text("doViSignal", p.DoViSignal);
  f.boolean("stripDoVi", p.StripDoVi);
  f.boolean("stripHdr10Plus", p.StripHDR10Plus);
  f.text("supplementalCodecs", p.SupplementalCodecs);
}

}  // namespace orvo::devtool
