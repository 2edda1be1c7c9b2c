#include "decision/profile_json.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"

namespace orvo::decision {

base::Result<ProfileDocument> ReadProfileJSON(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  ProfileDocument out;
  Profile& p = out.profile;
  base::JSONFields f(*doc);
  f.text("id", p.ID);
  f.text("name", p.Name);
  f.objects("directPlay", p.DirectPlay, [](base::JSONFields& cf, DirectPlayCombo& c) {
    cf.texts("containers", c.Containers);
    cf.texts("video", c.Video);
    cf.texts("audio", c.Audio);
  });
  f.objects("codecLimits", p.CodecLimits, [](base::JSONFields& lf, CodecLimit& l) {
    lf.text("codec", l.Codec);
    lf.integer("maxLevel", l.MaxLevel);
    lf.integer("maxBitDepth", l.MaxBitDepth);
    lf.integer("maxChannels", l.MaxChannels);
    lf.integer("maxHeight", l.MaxHeight);
    lf.texts("videoRanges", l.VideoRanges);
    lf.texts("tags", l.Tags);
  });
  f.object("subtitles", [&](base::JSONFields& sf) {
    sf.texts("text", p.Subtitles.Text);
    sf.texts("image", p.Subtitles.Image);
  });
  f.texts("hlsAudioCopy", p.HlsAudioCopy);
  f.object("transcodeTargets", [&](base::JSONFields& tf) {
    tf.text("video", p.TranscodeTargets.Video);
    tf.integer("maxLevel", p.TranscodeTargets.MaxLevel);
    tf.text("audio", p.TranscodeTargets.Audio);
    tf.integer("maxAudioChannels", p.TranscodeTargets.MaxAudioChannels);
  });
  if (auto ok = f.result(); !ok) return base::Fail(ok.error());
  out.hasDirectPlay = f.has("directPlay");
  return out;
}

base::Result<Profile> ParseInline(std::string_view body) {
  auto doc = ReadProfileJSON(body);
  if (!doc) return base::Fail(doc.error());
  if (doc->profile.ID.empty()) return base::Fail("inline profile: id is required");
  if (!doc->hasDirectPlay)
    return base::Fail("inline profile: directPlay is required ([] for a client that Direct Plays nothing)");
  return std::move(doc->profile);
}

}  // namespace orvo::decision
