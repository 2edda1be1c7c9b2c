// The hardware share of one ffmpeg run: which of decoding, on-device filtering and encoding a
// verified device does, its tier name, and the next lower plan after a hardware failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decision/decide.h"
#include "transcode/hw_device.h"

namespace orvo::transcode {

struct HWPlan {
  const transcode::Device* Device = nullptr;  // a device of the manager's verified list
  bool Decode = false;                        // decode on the device
  bool Filters = false;  // frames stay on the device through the hardware chain; only with Decode and Encode
  bool Encode = false;   // encode with the device's H.264 encoder

  // "full", "hybrid", "encode", "decode" or empty.
  std::string Tier() const;
  // full -> hybrid -> encode -> none (software); decode -> none.
  std::optional<HWPlan> Demoted() const;
  bool operator==(const HWPlan&) const = default;
};

// The plan's tier, or "software" without a plan.
std::string tierOrSoftware(const std::optional<HWPlan>& plan);

// Whether the device decodes the plan's source: 8-bit 4:2:0 H.264, or HEVC Main / Main 10 on a
// device that decoded the HEVC clip.
bool hwDecodable(const Device& d, const decision::Plan& plan);
// Whether the kind tone maps the transfer on the device: PQ on "qsv" and "vaapi", PQ and HLG on
// "nvenc".
bool hwToneMappable(std::string_view kind, std::string_view transfer);

// The hardware plan of a transcode run; none for no device, no plan, a remux, or a run that
// neither decodes nor encodes on the device.
std::optional<HWPlan> planHW(const Device* d, const decision::Plan* plan, bool encodeAllowed);

}  // namespace orvo::transcode
