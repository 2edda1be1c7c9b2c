/*
 * Finds the least costly way to play one part: the file as it is, its video copied into HLS, or
 * its video transcoded. Decide builds a Decider for one call; its constructor picks the streams
 * and derives the range facts, and run() then passes the verdict through a fixed series of steps.
 * The subtitle comes first because burning it in forces a video transcode, and the audio comes
 * before direct play because that needs audio the client can take unchanged. A plan is built last
 * from the settled verdict, unless the file plays directly or the needed transcode is forbidden.
 */
#include "decision/decide.h"

#include <algorithm>

#include "decision/codec_tags.h"
#include "decision/picture.h"
#include "decision/subtitle_kind.h"

namespace orvo::decision {

namespace {

// The audio stream the client asked for, else the default one, else the first.
const AudioStream* selectAudio(const std::vector<AudioStream>& audio, const std::optional<int>& index) {
  if (audio.empty()) return nullptr;
  // An index that matches no stream is not an error: the search goes on to the default stream and
  // then to the first.
  if (index)
    for (const AudioStream& a : audio)
      if (a.Index == *index) return &a;
  for (const AudioStream& a : audio)
    if (a.Default) return &a;
  return &audio.front();
}

// The stream a player that ignores track choices plays: the lowest index.
const AudioStream* firstAudio(const std::vector<AudioStream>& audio) {
  auto lowest = std::min_element(audio.begin(), audio.end(),
                                 [](const AudioStream& a, const AudioStream& b) { return a.Index < b.Index; });
  // Null only for an empty list. A caller that already has a selected stream may dereference the
  // result.
  return lowest == audio.end() ? nullptr : &*lowest;
}

// Unlike audio there is no fallback: no index, or one that matches nothing, means no subtitle.
const SubtitleStream* selectSubtitle(const std::vector<SubtitleStream>& subtitles, const std::optional<int>& index) {
  if (!index) return nullptr;
  for (const SubtitleStream& s : subtitles)
    if (s.Index == *index) return &s;
  return nullptr;
}

// One decision in the making: the verdict so far and the facts that the later steps share.
class Decider {
 public:
  Decider(const Profile& profile, const DecisionInput& in)
      : profile_(profile),
        in_(in),
        video_(in.Source.Video ? &*in.Source.Video : nullptr),
        audio_(selectAudio(in.Source.Audio, in.Constraints.AudioStreamIndex)),
        subtitle_(selectSubtitle(in.Source.Subtitles, in.Constraints.SubtitleStreamIndex)),
        kind_(subtitle_ ? ClassifySubtitle(subtitle_->Codec) : ""),
        range_(RangeOf(video_)),
        signal_(RangeSignal(video_, range_.Name, range_.HDR)) {
    const Options& o = in.Options;
    // Plain "DOVI" needs both options, as it has no compatible base layer; other HDR ranges need
    // only ToneMap.
    toneMappable_ = range_.HDR && o.ToneMap && (range_.Name != "DOVI" || o.ToneMapDoVi);
  }

  // The order of the steps matters. Each reads the verdict the earlier ones left, and the video
  // only ever moves from "directplay" to "copy" to "transcode", never back.
  Decision run() {
    decideSubtitle();
    decideAudio();
    checkVideo();
    // This comes after checkVideo so that the video's own reasons are recorded even when a burn
    // forces the transcode anyway.
    if (burn_ && video_) v_.Video = "transcode";
    if (v_.Video == "directplay") tryDirectPlay();
    refuseRemux();
    burnImageOfRemux();
    if (v_.Video == "transcode" && toneMappable_) add("video.hdr.requires.tonemap");
    // The client can decode this audio, but the file is no longer played whole, so the codec must
    // also be one that can be copied into HLS.
    if (audio_ && v_.Audio == "directplay" && v_.Video != "directplay") {
      if (profile_.AudioCopyableInHLS(audio_->Codec)) {
        v_.Audio = "copy";
      } else {
        v_.Audio = "transcode";
        add("audio.codec.unsupported.in.hls");
      }
    }
    // A sidecar subtitle does not prevent direct play, since it is sent beside the untouched file.
    if (v_.Video == "directplay" && v_.Audio == "directplay" && !burn_) return {v_, std::nullopt};
    // The verdict still says "transcode" and the missing plan tells the caller that it cannot be
    // carried out.
    if (v_.Video == "transcode" && in_.Options.DisableVideo) {
      add("transcode.disabled.by.pref");
      return {v_, std::nullopt};
    }
    Plan plan = buildPlan();
    return {v_, std::move(plan)};
  }

 private:
  void add(std::string_view reason) {
    if (std::find(v_.Reasons.begin(), v_.Reasons.end(), reason) == v_.Reasons.end()) v_.Reasons.emplace_back(reason);
  }

  // Sets the flag that run() turns into a video transcode and buildPlan() into the subtitle fields
  // of the plan.
  void burnIn(std::string_view reason) {
    v_.Subtitle = "burn";
    add(reason);
    burn_ = true;
  }

  void decideSubtitle() {
    if (!subtitle_) return;
    const Constraints& c = in_.Constraints;
    // This test comes before the burn request, so an external image subtitle is not burned in even
    // when asked for; the verdict stays "none".
    if (subtitle_->External && kind_ != "text") {
      add("subtitle.codec.unsupported");  // only text files can be sent beside the media
    } else if (c.SubtitleMode == "burn" && (kind_ == "image" || in_.Options.TextBurn)) {
      // Image subtitles can be burned on request without TextBurn. A text subtitle without that
      // option falls through to the next branch and is sent as embed or sidecar.
      burnIn("subtitle.burn.requested");
    } else if (kind_ == "text") {
      if (c.SubtitleMode == "embed" && !subtitle_->External) {
        v_.Subtitle = "embed";
      } else {
        v_.Subtitle = "sidecar";
        add("subtitle.text.sidecar");
      }
    } else if (kind_ == "image" && profile_.RendersSubtitle(subtitle_->Codec)) {
      // Provisional: burnImageOfRemux() turns this into a burn if the player does not get the file
      // itself.
      v_.Subtitle = "embed";
    } else if (kind_ == "image") {
      burnIn("subtitle.image.requires.burn");
    } else if (in_.Options.TextBurn) {
      burnIn("subtitle.codec.unsupported");
    } else {
      add("subtitle.codec.unsupported");
    }
  }

  void decideAudio() {
    if (!audio_) return;
    if (!profile_.AudioDecodable(audio_->Codec)) {
      v_.Audio = "transcode";
      add("audio.codec.unsupported");
    } else if (!profile_.WithinAudioLimits(audio_->Codec, audio_->Channels)) {
      v_.Audio = "transcode";
      add("audio.channels.exceeds.limit");
    }
  }

  void checkVideo() {
    if (!video_) return;
    const Constraints& c = in_.Constraints;
    VideoSupport support = profile_.VideoDecodable(video_);
    // Reasons are copied before the verdict is looked at, so they are kept in both cases.
    for (const std::string& r : support.Reasons) add(r);
    if (!support.Decodable) {
      v_.Video = "transcode";
      return;
    }
    allowance_ = profile_.RangeVerdict(video_->Codec, range_.Name, signal_, in_.Options.Strip);
    // The chain stops at the first obstacle, so at most one of these three reasons is given.
    if (!allowance_.Allowed) {
      v_.Video = "transcode";
      add("video.range.unsupported");
    } else if (c.MaxResolution > 0 && !fitsBox(video_->Width, video_->Height, boxFor(c.MaxResolution))) {
      v_.Video = "transcode";
      add("video.resolution.exceeds.constraint");
    } else if (c.MaxBitrateKbps > 0 && c.MaxBitrateKbps < sourceKbps()) {
      // An unknown source bitrate counts as 0 here and so never exceeds the limit.
      v_.Video = "transcode";
      add("video.bitrate.exceeds.constraint");
    }
  }

  void tryDirectPlay() {
    const Constraints& c = in_.Constraints;
    // DirectPlay is optional, and an unset value does not equal false, so only an explicit refusal
    // counts.
    const bool off = c.DecodeFailed || c.DirectPlay == false;
    const bool fits = profile_.DirectPlayCombination(in_.Source.Container, video_, audio_);
    // A player that plays the file itself plays its first audio track.
    const bool wrongTrack = audio_ && audio_->Index != firstAudio(in_.Source.Audio)->Index;
    // Stripping metadata changes the stream, so the file cannot be sent as it is.
    const bool strips = allowance_.StripDoVi || allowance_.StripHDR10Plus;
    const bool tagOK = !video_ || profile_.TagAllowed(video_->Codec, video_->CodecTag);
    const bool audioDirect = v_.Audio == "directplay";
    if (off) {
      v_.Video = "copy";
      // A failed decode gets its reason in refuseRemux(), which runs next and turns this copy into
      // a transcode.
      if (!c.DecodeFailed) add("constraint.directplay.disabled");
    } else if (!(audioDirect && fits && !wrongTrack && !strips && tagOK)) {
      v_.Video = "copy";
      // Only the leading obstacle is named: the track and tag reasons appear only when the
      // container fits and the audio needs no transcode. A strip adds nothing here.
      if (!fits) add("container.unsupported");
      if (wrongTrack && fits && audioDirect) add("audio.track.requires.remux");
      if (!tagOK && fits && audioDirect && !wrongTrack) add("video.codec.tag.requires.remux");
    }
  }

  void refuseRemux() {
    if (v_.Video != "copy") return;
    if (in_.Constraints.DecodeFailed) {
      v_.Video = "transcode";
      add("client.video.decode.failed");
    } else if (in_.Constraints.DirectStream == false) {
      v_.Video = "transcode";
      add("constraint.directstream.disabled");
    }
  }

  // The player draws image subtitles only from the file it plays itself.
  void burnImageOfRemux() {
    // The burn check in run() has already passed, so this step must set the transcode itself. It
    // runs before the tone-mapping check, which then sees the final video verdict.
    if (v_.Subtitle == "embed" && kind_ == "image" && video_ && v_.Video != "directplay") {
      burnIn("subtitle.image.requires.burn");
      v_.Video = "transcode";
    }
  }

  int videoKbps() const {
    if (video_ && video_->BitrateKbps > 0) return video_->BitrateKbps;
    // Without a bitrate of its own the video is taken as 85 percent of the file: 10000 gives 8500.
    // The 64-bit product cannot overflow for large values.
    if (in_.Source.BitrateKbps > 0) return int(int64_t(in_.Source.BitrateKbps) * 85 / 100);
    return 0;
  }

  int sourceKbps() const { return in_.Source.BitrateKbps > 0 ? in_.Source.BitrateKbps : videoKbps(); }

  int targetBitrateKbps(int lines) const {
    int limit = in_.Constraints.MaxBitrateKbps;
    if (limit == 0) limit = lines >= 1440 ? 16000 : lines >= 1080 ? 10000 : lines >= 720 ? 4000 : 2000;
    // A known source bitrate below the limit wins, so the target does not exceed the source. At
    // 1080 lines without a client limit, a 6000 source gives 6000 and a 20000 source gives 10000.
    int own = videoKbps();
    return own > 0 && own < limit ? own : limit;
  }

  Plan buildPlan() {
    Plan p;
    if (video_) {
      p.VideoStreamIndex = video_->Index;
      p.SourceWidth = video_->Width;
      p.SourceHeight = video_->Height;
      p.FrameRate = video_->FrameRate;
      p.SourceVideoCodec = video_->Codec;
      p.SourceVideoProfile = video_->Profile;
      p.SourceBitDepth = video_->BitDepth;
      p.SourceColorTransfer = video_->ColorTransfer;
      p.SourceColorPrimaries = video_->ColorPrimaries;
      p.SourceColorSpace = video_->ColorSpace;
      p.SourceVideoRange = range_.Name;
      p.SourceDoVi = video_->DV;
    }
    p.SourceBitrateKbps = sourceKbps();
    if (audio_) {
      p.AudioStreamIndex = audio_->Index;
      p.SourceAudioCodec = audio_->Codec;
    }
    if (burn_ && subtitle_) planBurn(p);
    // A source without video also takes the copy path, which then sets only the codec field.
    if (video_ && v_.Video == "transcode") planVideoTranscode(p);
    else planVideoCopy(p);
    if (audio_) planAudio(p);
    return p;
  }

  void planBurn(Plan& p) const {
    p.SubtitleStreamIndex = subtitle_->Index;
    p.SubtitleCodec = subtitle_->Codec;
    if (subtitle_->External) {
      p.SubtitleExternalPath = subtitle_->Path;
      p.SubtitleRelIndex = -1;
      return;
    }
    const auto& subs = in_.Source.Subtitles;
    // Counts the embedded subtitles before the chosen one. This works because subtitle_ points
    // into this same vector. For embedded, external, embedded with the last one chosen, the result
    // is 1.
    p.SubtitleRelIndex =
        int(std::count_if(subs.data(), subtitle_, [](const SubtitleStream& s) { return !s.External; }));
  }

  void planVideoTranscode(Plan& p) const {
    const Options& o = in_.Options;
    const Constraints& c = in_.Constraints;
    const TranscodeTargets& targets = profile_.TranscodeTargets;
    p.VideoCodec = targets.Video.empty() ? "h264" : targets.Video;

    // Zero means no cap, so a plain minimum would be wrong. MaxHeight 1080 with MaxResolution 720
    // gives 720; 1080 with 0 gives 1080; 0 with 720 gives 720.
    int cap =
        o.MaxHeight > 0 && (c.MaxResolution == 0 || o.MaxHeight < c.MaxResolution) ? o.MaxHeight : c.MaxResolution;
    int levelCap = levelHeightCap(targets.MaxLevel, video_->FrameRate);
    // The height that the client's highest level permits at this frame rate can only tighten the
    // cap.
    if (levelCap > 0 && (cap == 0 || levelCap < cap)) cap = levelCap;
    Size out = targetDims(video_->Width, video_->Height, cap);
    // Target sizes are set only for a real reduction. Otherwise they stay 0, and the source size
    // is used for the bitrate and level below.
    if (out.Height < video_->Height) {
      p.TargetWidth = out.Width;
      p.TargetHeight = out.Height;
    } else {
      out = {video_->Width, video_->Height};
    }
    int lines = resolutionLines(out.Width, out.Height);
    p.TargetBitrateKbps = targetBitrateKbps(lines);
    p.TargetLevel = h264Level(lines, video_->FrameRate);
    // The tag describes the encoder's output, so the source's profile and bit depth play no part.
    p.VideoCodecTag = VideoTag(p.VideoCodec, "High", levelInt(p.TargetLevel), 8);
    if (toneMappable_) {
      p.ToneMap = true;
      p.ToneMapAlgorithm = o.ToneMapAlgorithm.empty() ? "hable" : o.ToneMapAlgorithm;
    }
    // HDR that is not tone mapped keeps its source signal; everything else leaves as SDR.
    p.OutputRange = range_.HDR && !p.ToneMap ? signal_ : "SDR";
  }

  void planVideoCopy(Plan& p) {
    p.VideoCodec = "copy";
    if (!video_) return;
    const std::string& codec = video_->Codec;
    p.VideoCodecTag = VideoTag(codec, video_->Profile, video_->Level, video_->BitDepth);
    p.OutputRange = signal_;
    p.StripDoVi = allowance_.StripDoVi;
    p.StripHDR10Plus = allowance_.StripHDR10Plus;
    // Recorded here because only a copied stream has its metadata stripped; a transcode does not
    // pass this way.
    if (p.StripDoVi) add("video.dovi.metadata.stripped");

    const std::string& range = range_.Name;
    // A client that lists only "DOVIWithHDR10" is also offered the HDR10Plus variant as Dolby
    // Vision.
    bool listed = profile_.ListsRange(codec, range) ||
                  (range == "DOVIWithHDR10Plus" && profile_.ListsRange(codec, "DOVIWithHDR10"));
    if (video_->DV && IsDoViRange(range) && !p.StripDoVi && listed) {
      std::string dvTag = DoViTag(codec, video_->DV->Profile, video_->DV->Level);
      if (range == "DOVI") {
        // Without a compatible base layer the Dolby Vision string must be the main codec tag.
        p.DoViSignal = "native";
        p.VideoCodecTag = dvTag;
      } else if (std::string brand = DoViBrand(range); !brand.empty()) {
        // Players without Dolby Vision play the compatible base layer.
        p.DoViSignal = "compat";
        // The main tag keeps describing the base layer, while this field offers the enhancement:
        // profile 8 at level 6 over HDR10 gives "dvh1.08.06/db1p".
        p.SupplementalCodecs = dvTag + "/" + brand;
      }
    }
    // The field holds one entry, so a Dolby Vision announcement takes precedence over HDR10Plus.
    // Otherwise "hvc1.2.4.L153.B0" becomes "hvc1.2.4.L153.B0/cdm4".
    if (p.SupplementalCodecs.empty() && HasHDR10Plus(range) && !p.StripHDR10Plus &&
        profile_.ListsRange(codec, "HDR10Plus"))
      p.SupplementalCodecs = p.VideoCodecTag + "/cdm4";
  }

  void planAudio(Plan& p) const {
    if (v_.Audio != "transcode") {
      p.AudioCodec = "copy";
      p.AudioCodecTag = AudioTag(audio_->Codec);
      return;
    }
    const TranscodeTargets& targets = profile_.TranscodeTargets;
    p.AudioCodec = targets.Audio.empty() ? "aac" : targets.Audio;
    int channels = audio_->Channels;
    // The client's limit only lowers the count: 6 channels with a limit of 2 gives 2. An unknown
    // count of 0 becomes 2 below, and both cases then get 160 kbps.
    if (targets.MaxAudioChannels > 0 && targets.MaxAudioChannels < channels) channels = targets.MaxAudioChannels;
    p.AudioChannels = channels > 0 ? channels : 2;
    p.AudioBitrateKbps = p.AudioChannels > 2 ? 384 : 160;
    p.AudioCodecTag = AudioTag(p.AudioCodec);
  }

  // Members are initialised in this order, and it must stay so: kind_ reads subtitle_, range_
  // reads video_, and signal_ reads both video_ and range_. The references and stream pointers
  // refer to the caller's objects, which must outlive the Decider.
  const Profile& profile_;
  const DecisionInput& in_;
  const VideoStream* video_;
  const AudioStream* audio_;
  const SubtitleStream* subtitle_;
  const std::string_view kind_;
  const VideoRange range_;
  const std::string signal_;
  bool toneMappable_ = false;
  RangeAllowance allowance_;  // no strips unless the video is decodable
  // Starts from the best outcome, so a missing audio or video stream, whose checks return early,
  // raises no objection.
  Verdict v_{"directplay", "directplay", "none", {}};
  bool burn_ = false;
};

}  // namespace

Decision Decide(const Profile& profile, const DecisionInput& input) { return Decider(profile, input).run(); }

}  // namespace orvo::decision
