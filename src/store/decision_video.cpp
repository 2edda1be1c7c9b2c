/*
 * Flattens a stored stream row into the video description used for decisions, turning absent
 * columns into empty text or zero.
 */
#include "store/item_rows.h"

namespace orvo::store {

decision::VideoStream StreamRow::DecisionVideo(int probeVersion) const {
  decision::VideoStream v;
  v.Index = int(Index);
  v.Codec = Codec.value_or("");
  v.Profile = Profile.value_or("");
  v.Level = int(Level.value_or(0));
  v.BitDepth = int(BitDepth.value_or(0));
  v.Width = int(Width.value_or(0));
  v.Height = int(Height.value_or(0));
  // Divided by 1000 and cut to a whole number: 5999500 gives 5999.
  v.BitrateKbps = int(Bitrate.value_or(0) / 1000);
  v.FrameRate = FrameRate.value_or(0);
  v.ColorTransfer = ColorTransfer.value_or("");
  v.ColorPrimaries = ColorPrimaries.value_or("");
  v.ColorSpace = ColorSpace.value_or("");
  v.CodecTag = CodecTag.value_or("");
  // An absent or zero profile leaves DV unset, so the dereference below only happens when a value
  // exists.
  if (DVProfile.value_or(0) > 0)
    v.DV = decision::DolbyVision{
        int(*DVProfile), int(DVLevel.value_or(0)), int(DVBLCompatID.value_or(0)), DVRPU, DVEL, DVBL};
  v.HDR10Plus = HDR10Plus;
  v.HDRMetadata = HDRMetadata;
  v.ProbeVersion = probeVersion;
  return v;
}

}  // namespace orvo::store
