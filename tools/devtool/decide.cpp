// decide [--profiles DIR]: reads {"profile", "source", "constraints", "options"} and answers
// {"verdict": {"video", "audio", "subtitle", "reasons"}, "plan": null or the plan}. The profile
// is a registered id (the built-in "generic" when absent) or an inline profile object.
#include <boost/json.hpp>

#include <string>

#include "base/json.h"
#include "base/text.h"
#include "commands.h"
#include "decision/profile_json.h"
#include "decision/registry.h"
#include "json_io.h"

namespace orvo::devtool {

namespace {

namespace json = boost::json;
using decision::DecisionInput;

constexpr std::string_view Usage = "decide [--profiles DIR] < REQUEST";

void readVideo(base::JSONFields& f, decision::VideoStream& v) {
  f.integer("index", v.Index);
  f.text("codec", v.Codec);
  f.text("profile", v.Profile);
  f.integer("level", v.Level);
  f.integer("bitDepth", v.BitDepth);
  f.integer("width", v.Width);
  f.integer("height", v.Height);
  f.integer("bitrateKbps", v.BitrateKbps);
  f.number("frameRate", v.FrameRate);
  f.text("colorTransfer", v.ColorTransfer);
  f.text("colorPrimaries", v.ColorPrimaries);
  f.text("colorSpace", v.ColorSpace);
  f.text("codecTag", v.CodecTag);
  f.object("dv", [&](base::JSONFields& df) { ReadDolbyVision(df, v.DV.emplace()); });
  f.boolean("hdr10Plus", v.HDR10Plus);
  f.boolean("hdrMetadata", v.HDRMetadata);
  f.integer("probeVersion", v.ProbeVersion);
}

void readSource(base::JSONFields& f, decision::Source& s) {
  f.text("container", s.Container);
  f.integer("durationMs", s.DurationMs);
  f.integer("bitrateKbps", s.BitrateKbps);
  f.object("video", [&](base::JSONFields& vf) { readVideo(vf, s.Video.emplace()); });
  f.objects("audio", s.Audio, [](base::JSONFields& af, decision::AudioStream& a) {
    af.integer("index", a.Index);
    af.text("codec", a.Codec);
    af.integer("channels", a.Channels);
    af.text("language", a.Language);
    af.boolean("default", a.Default);
    af.integer("bitrateKbps", a.BitrateKbps);
  });
  f.objects("subtitles", s.Subtitles, [](base::JSONFields& sf, decision::SubtitleStream& t) {
    sf.integer("index", t.Index);
    sf.text("codec", t.Codec);
    sf.text("language", t.Language);
    sf.boolean("forced", t.Forced);
    sf.boolean("external", t.External);
    sf.text("path", t.Path);
  });
}

void readConstraints(base::JSONFields& f, decision::Constraints& c) {
  f.integer("maxBitrateKbps", c.MaxBitrateKbps);
  f.integer("maxResolution", c.MaxResolution);
  f.boolean("directPlay", c.DirectPlay);
  f.boolean("directStream", c.DirectStream);
  f.boolean("decodeFailed", c.DecodeFailed);
  f.integer("audioStreamIndex", c.AudioStreamIndex);
  f.integer("subtitleStreamIndex", c.SubtitleStreamIndex);
  f.text("subtitleMode", c.SubtitleMode);
  f.text("protocol", c.Protocol);
}

void readOptions(base::JSONFields& f, decision::Options& o) {
  f.boolean("disableVideo", o.DisableVideo);
  f.boolean("toneMap", o.ToneMap);
  f.text("toneMapAlgorithm", o.ToneMapAlgorithm);
  f.boolean("textBurn", o.TextBurn);
  f.integer("maxHeight", o.MaxHeight);
  f.object("strip", [&](base::JSONFields& sf) {
    sf.boolean("doVi", o.Strip.DoVi);
    sf.boolean("hdr10Plus", o.Strip.HDR10Plus);
  });
  f.boolean("toneMapDoVi", o.ToneMapDoVi);
}

// The profile the request names: a registered id, an inline object, or "generic" when absent.
base::Result<decision::Profile> requestedProfile(const base::JSONFields& f, const decision::Registry& reg) {
  const json::value* v = f.find("profile");
  if (!v || v->is_string()) {
    std::string id = v ? std::string(v->get_string()) : "generic";
    if (const decision::Profile* p = reg.Get(id)) return *p;
    return base::Fail("profile: unknown id " + base::Quote(id));
  }
  if (v->is_object()) return decision::ParseInline(base::WriteJSON(*v));
  return base::Fail("profile: want a profile id or an object, got " + base::WriteJSON(*v));
}

json::value verdictJSON(const decision::Verdict& v) {
  json::array reasons(v.Reasons.begin(), v.Reasons.end());
  return json::object{{"video", v.Video}, {"audio", v.Audio}, {"subtitle", v.Subtitle}, {"reasons", reasons}};
}

}  // namespace

int runDecide(int argc, char** argv) {
  std::string profilesDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--profiles" && i + 1 < argc) profilesDir = argv[++i];
    else if (arg.starts_with("--profiles=")) profilesDir = arg.substr(std::string_view("--profiles=").size());
    else return PrintUsage(Usage);
  }
  auto reg = decision::LoadRegistry(profilesDir);
  if (!reg) return PrintError(reg.error().message());
  auto request = ReadRequest();
  if (!request) return PrintError(request.error().message());

  DecisionInput in;
  base::JSONFields f(*request);
  f.object("source", [&](base::JSONFields& sf) { readSource(sf, in.Source); });
  f.object("constraints", [&](base::JSONFields& cf) { readConstraints(cf, in.Constraints); });
  f.object("options", [&](base::JSONFields& of) { readOptions(of, in.Options); });
  if (auto ok = f.result(); !ok) return PrintError(ok.error().message());
  auto profile = requestedProfile(f, *reg);
  if (!profile) return PrintError(profile.error().message());

  decision::Decision d = decision::Decide(*profile, in);
  return PrintJSON(
      json::object{{"verdict", verdictJSON(d.Verdict)}, {"plan", d.Plan ? PlanJSON(*d.Plan) : json::value(nullptr)}});
}

}  // namespace orvo::devtool
