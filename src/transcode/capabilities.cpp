/*
 * Builds the JSON report of what the transcoder can do from structs already filled in, without
 * probing anything. Several unset values are left out instead of being written as null or empty,
 * so a reader has to test for those keys. CapabilitiesJSON assembles the device and folder
 * objects, and both it and deviceJSON name encoders through RecipeEncoders, which keeps them in
 * agreement.
 */
#include "transcode/capabilities.h"

#include <boost/json/array.hpp>

namespace orvo::transcode {

namespace {

namespace json = boost::json;

json::array textArray(const std::vector<std::string>& items) { return json::array(items.begin(), items.end()); }

json::object deviceJSON(const Device& d) {
  json::object o{
      {"id", d.ID},         {"label", d.Label}, {"kind", d.Kind},      {"encoders", textArray(RecipeEncoders(d))},
      {"decode", d.Decode}, {"scale", d.Scale}, {"toneMap", d.ToneMap}};
  if (!d.Path.empty()) o["path"] = d.Path;
  return o;
}

}  // namespace

json::object FolderStatusJSON(const base::FolderStatus& t) {
  json::object o{{"default", t.Default}, {"effective", t.Effective}};
  if (!t.Pref.empty()) o["pref"] = t.Pref;
  // Zero counts as unset: a folder with 0 free bytes gets no freeBytes key.
  if (t.FreeBytes > 0) o["freeBytes"] = t.FreeBytes;
  if (t.TotalBytes > 0) o["totalBytes"] = t.TotalBytes;
  if (!t.Error.empty()) o["error"] = t.Error;
  return o;
}

std::vector<std::string> RecipeEncoders(const Device& d) {
  std::vector<std::string> out;
  const Recipe* r = vendorRecipe(d.Kind);
  if (!r) return out;
  // Both the device's flag and a name in the recipe are needed. H.264 must stay first, because
  // CapabilitiesJSON takes the front entry as hwEncoder.
  if (d.H264 && !r->encoder.empty()) out.emplace_back(r->encoder);
  if (d.HEVC && !r->hevcEncoder.empty()) out.emplace_back(r->hevcEncoder);
  return out;
}

json::object CapabilitiesJSON(const Capabilities& c) {
  json::object o;
  if (!c.FFmpegVersion.empty()) o["ffmpegVersion"] = c.FFmpegVersion;
  if (!c.FFmpegPath.empty()) o["ffmpegPath"] = c.FFmpegPath;
  json::array devices;
  for (const Device& d : c.Devices) devices.push_back(deviceJSON(d));
  o["hwDevices"] = std::move(devices);
  if (c.Active) {
    json::object a{{"deviceId", c.Active->DeviceID}, {"decode", c.Active->Decode}};
    if (!c.Active->Encoder.empty()) a["encoder"] = c.Active->Encoder;
    o["hwActive"] = std::move(a);
  }
  if (!c.Devices.empty()) {
    const Device& first = c.Devices.front();
    // Only the first device is asked: if it offers no encoder, hwEncoder and hwDevice are both
    // absent, even when a later device has one.
    if (auto enc = RecipeEncoders(first); !enc.empty()) {
      o["hwEncoder"] = enc.front();
      if (!first.Path.empty()) o["hwDevice"] = first.Path;
    }
  }
  o["toneMapping"] = c.ToneMapping;
  o["toneMapMode"] = c.ToneMapMode;
  o["toneMapAlgorithms"] = textArray(c.ToneMapAlgorithms);
  o["subtitleBurnIn"] = c.SubtitleBurnIn;
  o["tempDir"] = FolderStatusJSON(c.TempDir);
  o["dolbyVisionStrip"] = c.DoViStrip;
  o["hdr10PlusStrip"] = c.HDR10PlusStrip;
  o["dolbyVisionToneMap"] = c.DoViToneMap;
  return o;
}

}  // namespace orvo::transcode
