// decide [--profiles DIR]: reads {"profile", "source", "constraints", "options"} and answers
// {"verdict": {"video", "audio", "subtitle", "reasons"}, "plan": null or the plan}. The profile
// is a registered id (the built-in "generic" when absent) or an inline profile object.
#include <boost/json.hpp>

#include <filesystem>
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

// Copies one video object into v. The field readers return nothing here; the caller learns of a
// bad value from Outcome() once all sections have been read.
void readVideo(base::JSONFields& f, decision::VideoStream& v) {
  f.Integer("index", v.Index);
  f.Text("codec", v.Codec);
  f.Text("profile", v.Profile);
  f.Integer("level", v.Level);
  f.Integer("bitDepth", v.BitDepth);
  f.Integer("width", v.Width);
  f.Integer("height", v.Height);
  f.Integer("bitrateKbps", v.BitrateKbps);
  f.Number("frameRate", v.FrameRate);
  f.Text("colorTransfer", v.ColorTransfer);
  f.Text("colorPrimaries", v.ColorPrimaries);
  f.Text("colorSpace", v.ColorSpace);
  f.Text("codecTag", v.CodecTag);
  // DV is emplaced inside the callback, so it stays disengaged unless the callback runs, and
  // ReadDolbyVision then fills the new value in place.
  f.Object("dv", [&](base::JSONFields& df) { ReadDolbyVision(df, v.DV.emplace()); });
  f.Boolean("hdr10Plus", v.HDR10Plus);
  f.Boolean("hdrMetadata", v.HDRMetadata);
  f.Integer("probeVersion", v.ProbeVersion);
}

void readSource(base::JSONFields& f, decision::Source& s) {
  f.Text("container", s.Container);
  f.Integer("durationMs", s.DurationMs);
  f.Integer("bitrateKbps", s.BitrateKbps);
  // Same pattern as DV: Video comes into being only when the callback for "video" runs, which
  // keeps a source without video distinct from one whose video fields are all at their defaults.
  f.Object("video", [&](base::JSONFields& vf) { readVideo(vf, s.Video.emplace()); });
  f.Objects("audio", s.Audio, [](base::JSONFields& af, decision::AudioStream& a) {
    af.Integer("index", a.Index);
    af.Text("codec", a.Codec);
    af.Integer("channels", a.Channels);
    af.Text("language", a.Language);
    af.Boolean("default", a.Default);
    af.Integer("bitrateKbps", a.BitrateKbps);
  });
  f.Objects("subtitles", s.Subtitles, [](base::JSONFields& sf, decision::SubtitleStream& t) {
    sf.Integer("index", t.Index);
    sf.Text("codec", t.Codec);
    sf.Text("language", t.Language);
    sf.Boolean("forced", t.Forced);
    sf.Boolean("external", t.External);
    sf.Text("path", t.Path);
  });
}

void readConstraints(base::JSONFields& f, decision::Constraints& c) {
  f.Integer("maxBitrateKbps", c.MaxBitrateKbps);
  f.Integer("maxResolution", c.MaxResolution);
  f.Boolean("directPlay", c.DirectPlay);
  f.Boolean("directStream", c.DirectStream);
  f.Boolean("decodeFailed", c.DecodeFailed);
  f.Integer("audioStreamIndex", c.AudioStreamIndex);
  f.Integer("subtitleStreamIndex", c.SubtitleStreamIndex);
  f.Text("subtitleMode", c.SubtitleMode);
  f.Text("protocol", c.Protocol);
}

void readOptions(base::JSONFields& f, decision::Options& o) {
  f.Boolean("disableVideo", o.DisableVideo);
  f.Boolean("toneMap", o.ToneMap);
  f.Text("toneMapAlgorithm", o.ToneMapAlgorithm);
  f.Boolean("textBurn", o.TextBurn);
  f.Integer("maxHeight", o.MaxHeight);
  // "strip" is an object of its own in the request, but its two flags land in the Strip member of
  // the same options record.
  f.Object("strip", [&](base::JSONFields& sf) {
    sf.Boolean("doVi", o.Strip.DoVi);
    sf.Boolean("hdr10Plus", o.Strip.HDR10Plus);
  });
  f.Boolean("toneMapDoVi", o.ToneMapDoVi);
}

// The profile the request names: a registered id, an inline object, or "generic" when absent.
base::Result<decision::Profile> requestedProfile(const base::JSONFields& f, const decision::Registry& reg) {
  const json::value* v = f.Find("profile");
  // A null pointer means that the request has no "profile" key, and the id then falls back to
  // "generic". That name goes through the same registry lookup as a requested one, so it fails in
  // the same way if it is not registered.
  if (!v || v->is_string()) {
    std::string id = v ? std::string(v->get_string()) : "generic";
    if (const decision::Profile* p = reg.Get(id)) return *p;
    return base::Fail("profile: unknown id " + base::Quote(id));
  }
  // ParseInline takes JSON text, not a parsed value, so the object is serialized again before it
  // is handed over.
  if (v->is_object()) return decision::ParseInline(base::WriteJSON(*v));
  return base::Fail("profile: want a profile id or an object, got " + base::WriteJSON(*v));
}

json::value verdictJSON(const decision::Verdict& v) {
  json::array reasons(v.Reasons.begin(), v.Reasons.end());
  return json::object{{"video", v.Video}, {"audio", v.Audio}, {"subtitle", v.Subtitle}, {"reasons", reasons}};
}

}  // namespace

// Goes from arguments to registry, request, profile and decision, stopping at the first failure.
// Bad arguments return 2, any other reported failure returns 1 with one line on standard error,
// and only a completed decision prints JSON.
int runDecide(int argc, char** argv) {
  std::string profilesDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Both "--profiles DIR" and "--profiles=DIR" are taken, and the last one given wins. A final
    // "--profiles" without a value matches neither form and gives the usage message; "--profiles="
    // leaves the folder empty, the same as not naming one.
    if (arg == "--profiles" && i + 1 < argc) profilesDir = argv[++i];
    else if (arg.starts_with("--profiles=")) profilesDir = arg.substr(std::string_view("--profiles=").size());
    else return PrintUsage(Usage);
  }
  // The server reads a missing profiles folder as none; a folder named here must exist.
  std::error_code ec;
  // The overload with ec reports failure through it instead of throwing. A plain file and a
  // missing path both end up here; the system's reason is added only when it says more than that
  // the path does not exist, for instance a denied permission.
  if (!profilesDir.empty() && !std::filesystem::is_directory(profilesDir, ec))
    return PrintError("--profiles " + base::Quote(profilesDir) + ": not a folder" +
                      (ec && ec != std::errc::no_such_file_or_directory ? " (" + ec.message() + ")" : ""));
  // Loaded before standard input is read, so a bad profiles folder is reported without waiting for
  // a request.
  auto reg = decision::LoadRegistry(profilesDir);
  if (!reg) return PrintError(reg.error().Message());
  auto request = ReadRequest();
  if (!request) return PrintError(request.error().Message());

  DecisionInput in;
  base::JSONFields f(*request);
  f.Object("source", [&](base::JSONFields& sf) { readSource(sf, in.Source); });
  f.Object("constraints", [&](base::JSONFields& cf) { readConstraints(cf, in.Constraints); });
  f.Object("options", [&](base::JSONFields& of) { readOptions(of, in.Options); });
  // One check after the three sections covers the errors found in them. It comes before the
  // profile lookup, so a malformed section is reported ahead of an unknown profile id.
  if (auto ok = f.Outcome(); !ok) return PrintError(ok.error().Message());
  auto profile = requestedProfile(f, *reg);
  if (!profile) return PrintError(profile.error().Message());

  decision::Decision d = decision::Decide(*profile, in);
  // A decision without a plan is still an answer: "plan" is null, the verdict carries the reasons,
  // and the exit status is 0.
  return PrintJSON(
      json::object{{"verdict", verdictJSON(d.Verdict)}, {"plan", d.Plan ? PlanJSON(*d.Plan) : json::value(nullptr)}});
}

}  // namespace orvo::devtool
