/*
 * Gives the subcommands a common way in and out: a request is read from standard input, and the
 * result or a message leaves as one line. The print functions return the process's exit status, so
 * a subcommand can end with a single return statement. The records are handled in pairs, a writer
 * that builds a JSON object and a reader that fills the struct through JSONFields. Both sides of a
 * pair must use the same keys, since a plan printed by decide is fed to ffargs.
 */
#include "json_io.h"

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace orvo::devtool {

namespace json = boost::json;

namespace {

// Writes by length, so the text needs no terminating zero, and adds the newline itself; callers
// pass text without one.
void writeLine(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
}

}  // namespace

// Gathers the input in blocks of up to 65536 bytes and parses it only once it is complete. Empty
// input has no case of its own: it reaches ParseJSON as an empty string.
base::Result<json::value> ReadRequest() {
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, stdin)) text.append(buf, n);
  // fread returns 0 both at the end of the input and on an error, so the loop ends the same way
  // for either. Without this check, text cut off by a read error would go on to the parser.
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

// Status 2 lets a calling script tell a wrong command line from a run that failed, which is 1.
int PrintUsage(std::string_view usage) {
  writeLine(stderr, "usage: orvo-devtool " + std::string(usage));
  return 2;
}

json::value DolbyVisionJSON(const decision::DolbyVision& dv) {
  return json::object{{"profile", dv.Profile}, {"level", dv.Level}, {"blCompatId", dv.BLCompatID},
                      {"rpu", dv.RPU},         {"el", dv.EL},       {"bl", dv.BL}};
}

// Counterpart of DolbyVisionJSON, with the same six keys. It fills a record that the caller has
// already created; both callers, for a source's "dv" and a plan's "sourceDoVi", emplace a fresh
// one first.
void ReadDolbyVision(base::JSONFields& f, decision::DolbyVision& dv) {
  f.Integer("profile", dv.Profile);
  f.Integer("level", dv.Level);
  f.Integer("blCompatId", dv.BLCompatID);
  f.Boolean("rpu", dv.RPU);
  f.Boolean("el", dv.EL);
  f.Boolean("bl", dv.BL);
}

// Writes every key whatever its value, so defaults and empty strings show up too. A missing
// SourceDoVi becomes null instead of being left out, which gives the output the same shape for
// each plan.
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

// Mirrors PlanJSON key for key and in the same order. A field added to only one of the two is lost
// on the way from decide to ffargs. Nothing is returned, so the caller has to check Outcome() on
// the enclosing fields, as runFFArgs does, before using p.
void ReadPlan(base::JSONFields& f, decision::Plan& p) {
  f.Integer("videoStreamIndex", p.VideoStreamIndex);
  f.Integer("audioStreamIndex", p.AudioStreamIndex);
  f.Integer("subtitleStreamIndex", p.SubtitleStreamIndex);
  f.Integer("subtitleRelIndex", p.SubtitleRelIndex);
  f.Text("subtitleCodec", p.SubtitleCodec);
  f.Text("subtitleExternalPath", p.SubtitleExternalPath);
  f.Text("subtitleCharenc", p.SubtitleCharenc);
  f.Text("videoCodec", p.VideoCodec);
  f.Integer("targetWidth", p.TargetWidth);
  f.Integer("targetHeight", p.TargetHeight);
  f.Integer("targetBitrateKbps", p.TargetBitrateKbps);
  // Text, unlike the numeric "level" of a source video in a decide request.
  f.Text("targetLevel", p.TargetLevel);
  f.Number("frameRate", p.FrameRate);
  f.Boolean("toneMap", p.ToneMap);
  f.Text("toneMapAlgorithm", p.ToneMapAlgorithm);
  f.Text("audioCodec", p.AudioCodec);
  f.Integer("audioChannels", p.AudioChannels);
  f.Integer("audioBitrateKbps", p.AudioBitrateKbps);
  f.Text("sourceAudioCodec", p.SourceAudioCodec);
  f.Integer("audioEndMs", p.AudioEndMs);
  f.Integer("segmentSeconds", p.SegmentSeconds);
  f.Text("videoCodecTag", p.VideoCodecTag);
  f.Text("audioCodecTag", p.AudioCodecTag);
  f.Integer("sourceWidth", p.SourceWidth);
  f.Integer("sourceHeight", p.SourceHeight);
  f.Integer("sourceBitrateKbps", p.SourceBitrateKbps);
  f.Text("sourceVideoCodec", p.SourceVideoCodec);
  f.Text("sourceVideoProfile", p.SourceVideoProfile);
  f.Integer("sourceBitDepth", p.SourceBitDepth);
  f.Text("sourceColorTransfer", p.SourceColorTransfer);
  f.Text("sourceColorPrimaries", p.SourceColorPrimaries);
  f.Text("sourceColorSpace", p.SourceColorSpace);
  f.Text("sourceVideoRange", p.SourceVideoRange);
  // PlanJSON writes null here for a plan without this record. SourceDoVi is emplaced only inside
  // the callback, so it stays disengaged when there is no object to read.
  f.Object("sourceDoVi", [&](base::JSONFields& df) { ReadDolbyVision(df, p.SourceDoVi.emplace()); });
  f.Text("outputRange", p.OutputRange);
  f.Text("doViSignal", p.DoViSignal);
  f.Boolean("stripDoVi", p.StripDoVi);
  f.Boolean("stripHdr10Plus", p.StripHDR10Plus);
  f.Text("supplementalCodecs", p.SupplementalCodecs);
}

}  // namespace orvo::devtool
