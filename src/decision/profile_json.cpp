/*
 * Fills a profile from JSON text and adds stricter checks for profiles sent inline.
 * ReadProfileJSON parses the text, copies the known keys into the profile and reports field errors
 * at the end; ParseInline builds on it and then demands an id and a direct-play list.
 */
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
  f.Text("id", p.ID);
  f.Text("name", p.Name);
  f.Objects("directPlay", p.DirectPlay, [](base::JSONFields& cf, DirectPlayCombo& c) {
    cf.Texts("containers", c.Containers);
    cf.Texts("video", c.Video);
    cf.Texts("audio", c.Audio);
  });
  f.Objects("codecLimits", p.CodecLimits, [](base::JSONFields& lf, CodecLimit& l) {
    lf.Text("codec", l.Codec);
    lf.Integer("maxLevel", l.MaxLevel);
    lf.Integer("maxBitDepth", l.MaxBitDepth);
    lf.Integer("maxChannels", l.MaxChannels);
    lf.Integer("maxHeight", l.MaxHeight);
    lf.Texts("videoRanges", l.VideoRanges);
    lf.Texts("tags", l.Tags);
  });
  f.Object("subtitles", [&](base::JSONFields& sf) {
    sf.Texts("text", p.Subtitles.Text);
    sf.Texts("image", p.Subtitles.Image);
  });
  f.Texts("hlsAudioCopy", p.HlsAudioCopy);
  f.Object("transcodeTargets", [&](base::JSONFields& tf) {
    tf.Text("video", p.TranscodeTargets.Video);
    tf.Integer("maxLevel", p.TranscodeTargets.MaxLevel);
    tf.Text("audio", p.TranscodeTargets.Audio);
    tf.Integer("maxAudioChannels", p.TranscodeTargets.MaxAudioChannels);
  });
  // The field readers return nothing that is checked on the way, so the outcome must be asked
  // before the profile is handed out.
  if (auto ok = f.Outcome(); !ok) return base::Fail(ok.error());
  // An absent key and an empty list both leave DirectPlay empty; this flag is what tells them
  // apart.
  out.hasDirectPlay = f.Has("directPlay");
  return out;
}

base::Result<Profile> ParseInline(std::string_view body) {
  auto doc = ReadProfileJSON(body);
  if (!doc) return base::Fail(doc.error());
  // The id is demanded here and not in ReadProfileJSON, because the registry skips files without
  // one instead of failing.
  if (doc->profile.ID.empty()) return base::Fail("inline profile: id is required");
  if (!doc->hasDirectPlay)
    return base::Fail("inline profile: directPlay is required ([] for a client that Direct Plays nothing)");
  return std::move(doc->profile);
}

}  // namespace orvo::decision
