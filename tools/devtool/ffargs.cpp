// ffargs: reads an ffmpeg run's description {"input", "startMs", "durationMs", "plan" (as decide
// prints it), "outDir", "startSeg", "grid" {"boundsMs", "durationMs"} or null, "preset", "crf",
// "hw" {"device" {"id", "kind", "path", "label"}, "decode", "filters", "encode"} or null,
// "toneMapper", "verbose", "audio" ("source" or "silence"), "doViBsf", "hdr10PlusBsf"} and prints
// the session engine's argument list for it as a JSON array. "input", "outDir" and "plan" are
// required.
#include <boost/json.hpp>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "commands.h"
#include "json_io.h"
#include "transcode/ffargs.h"

namespace orvo::devtool {

namespace {

namespace json = boost::json;

constexpr std::string_view Usage = "ffargs < SPEC";

// The grid's bounds, which JSONFields has no reader for: a list of integers.
base::Result<void> readBounds(const base::JSONFields& f, std::vector<int64_t>& out) {
  const json::value* v = f.Find("boundsMs");
  if (!v) return {};
  if (!v->is_array()) return base::Fail("grid.boundsMs: want a list, got " + base::WriteJSON(*v));
  for (const json::value& b : v->get_array()) {
    if (!b.is_int64() && !b.is_uint64()) return base::Fail("grid.boundsMs: want integers, got " + base::WriteJSON(b));
    out.push_back(b.is_int64() ? b.get_int64() : int64_t(b.get_uint64()));
  }
  return {};
}

// The required keys the description leaves out or empty, as "input, outDir".
std::string missingKeys(const base::JSONFields& f) {
  std::string out;
  for (const char* key : {"input", "outDir", "plan"}) {
    const json::value* v = f.Find(key);
    bool empty = !v || v->is_null() || (v->is_string() && v->get_string().empty());
    if (empty) out += (out.empty() ? "" : ", ") + std::string(key);
  }
  return out;
}

}  // namespace

int runFFArgs(int argc, char**) {
  if (argc > 1) return PrintUsage(Usage);
  auto request = ReadRequest();
  if (!request) return PrintError(request.error().Message());
  if (!request->is_object()) return PrintError("want a JSON object, got " + base::WriteJSON(*request));

  transcode::ArgSpec s;
  std::optional<transcode::SegmentGrid> grid;
  transcode::Device device;
  std::string audio = "source";
  base::JSONFields f(*request);
  f.Text("input", s.Input);
  f.Integer("startMs", s.StartMs);
  f.Integer("durationMs", s.DurationMs);
  f.Object("plan", [&](base::JSONFields& pf) { ReadPlan(pf, s.Plan); });
  f.Text("outDir", s.OutDir);
  f.Integer("startSeg", s.StartSeg);
  std::optional<base::Error> boundsErr;
  f.Object("grid", [&](base::JSONFields& gf) {
    grid.emplace();
    if (auto ok = readBounds(gf, grid->BoundsMs); !ok) boundsErr = ok.error();
    gf.Integer("durationMs", grid->DurationMs);
  });
  f.Text("preset", s.Preset);
  f.Integer("crf", s.CRF);
  f.Object("hw", [&](base::JSONFields& hf) {
    auto& hw = s.HW.emplace();
    hw.Device = &device;
    hf.Object("device", [&](base::JSONFields& df) {
      df.Text("id", device.ID);
      df.Text("kind", device.Kind);
      df.Text("path", device.Path);
      df.Text("label", device.Label);
    });
    hf.Boolean("decode", hw.Decode);
    hf.Boolean("filters", hw.Filters);
    hf.Boolean("encode", hw.Encode);
  });
  f.Text("toneMapper", s.ToneMapper);
  f.Boolean("verbose", s.Verbose);
  f.Text("audio", audio);
  f.Text("doViBsf", s.DoViBSF);
  f.Text("hdr10PlusBsf", s.HDR10PlusBSF);
  if (auto ok = f.Outcome(); !ok) return PrintError(ok.error().Message());
  if (boundsErr) return PrintError(boundsErr->Message());
  if (audio != "source" && audio != "silence")
    return PrintError("audio: want \"source\" or \"silence\", got " + base::Quote(audio));
  if (std::string missing = missingKeys(f); !missing.empty())
    return PrintError("missing " + missing + ": a run needs its input file, its output folder and a plan");
  s.Audio = audio == "silence" ? transcode::AudioSource::Silence : transcode::AudioSource::Source;
  if (grid) s.Grid = &*grid;

  auto args = transcode::BuildArgs(s);
  return PrintJSON(json::array(args.begin(), args.end()));
}

}  // namespace orvo::devtool
