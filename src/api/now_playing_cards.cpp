// GET /v1/now-playing: one card per playback, from the registry's entry, the item's media tree,
// the transcode session serving it and the monitor's byte rates.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <map>

#include "api/answers.h"
#include "api/dashboard_routes.h"
#include "api/item_json.h"
#include "api/now_playing_card.h"
#include "api/reply.h"
#include "auth/principal.h"
#include "config/config.h"
#include "decision/range.h"
#include "nowplaying/registry.h"
#include "store/catalogue_reads.h"
#include "store/server_state_store.h"
#include "sysmon/monitor.h"
#include "transcode/records.h"

namespace orvo::api {

namespace json = boost::json;

namespace {

int64_t unixMs(nowplaying::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Empty text leaves the key out. emplace also keeps a value already under the key, so this adds to
// a card but never replaces anything.
void putText(boost::json::object& m, std::string_view key, const std::string& v) {
  if (!v.empty()) m.emplace(key, v);
}
void putText(boost::json::object& m, std::string_view key, const std::optional<std::string>& v) {
  if (v) putText(m, key, *v);
}
// Zero and negative figures count as unknown and leave no key.
void putPositive(boost::json::object& m, std::string_view key, int64_t v) {
  if (v > 0) m.emplace(key, v);
}

// The streams a card describes.
struct Chosen {
  // These pointers borrow from the item row given to choose, which must outlive them. A part
  // implies a media version, and the streams stay null without a part.
  const store::MediaRow* media = nullptr;
  const store::PartRow* part = nullptr;
  const store::StreamRow* video = nullptr;
  const store::StreamRow* audio = nullptr;
  const store::StreamRow* subtitle = nullptr;
};

// Finds the part being played, then picks its streams in one pass. Where several match, the first
// one wins, which the tests for a still empty pointer ensure.
Chosen choose(const store::ItemRow& item, const nowplaying::Entry& e, const transcode::Info* session) {
  Chosen c;
  if (e.PartID != 0) {
    for (const auto& m : item.Media)
      for (const auto& p : m.Parts)
        if (p.ID == e.PartID && !c.part) {
          c.media = &m;
          c.part = &p;
        }
  }
  // With no part reported, or one the item no longer has, the first version stands in. If that
  // version has no parts, media is still set, so its container and bit rate can be shown.
  if (!c.part && !item.Media.empty()) {
    c.media = &item.Media.front();
    if (!c.media->Parts.empty()) c.part = &c.media->Parts.front();
  }
  if (!c.part) return c;

  std::optional<int64_t> audioIndex = e.AudioStreamIndex;
  // The session's track overrides the reported one: entry 1 and session 2 give 2, while a session
  // index of -1 leaves 1.
  if (session && session->AudioStreamIndex >= 0) audioIndex = session->AudioStreamIndex;
  const store::StreamRow *firstAudio = nullptr, *defaultAudio = nullptr;
  for (const auto& s : c.part->Streams) {
    // Cover art is stored as a video stream too; without the AttachedPic test, a picture placed
    // first would pass for the film.
    if (s.Type == "video" && !s.AttachedPic && !c.video) c.video = &s;
    if (s.Type == "audio") {
      if (!firstAudio) firstAudio = &s;
      if (s.Default && !defaultAudio) defaultAudio = &s;
      if (audioIndex && s.Index == *audioIndex && !c.audio) c.audio = &s;
    }
    // Subtitles have no fallback, unlike audio: a missing or negative index, or one that matches
    // nothing, leaves the pointer null.
    if (s.Type == "subtitle" && e.SubtitleStreamIndex && *e.SubtitleStreamIndex >= 0 &&
        s.Index == *e.SubtitleStreamIndex && !c.subtitle)
      c.subtitle = &s;
  }
  // Reached without a match when no index is known or the index is not in this part. With audio
  // streams 1 and 2, 2 being the default, a wanted 5 gives 2; without a default it gives 1.
  if (!c.audio) c.audio = defaultAudio ? defaultAudio : firstAudio;
  return c;
}

// Runs on a card that already holds the direct-play fields. Assignment through [] replaces
// "playback" and "videoRange", whereas emplace only adds, so a key the card already has must be
// assigned to change.
void applySessionCard(boost::json::object& card, const Chosen& c, const transcode::Info& s) {
  card["playback"] = "transcode";
  card.emplace("sessionId", s.ID);
  card.emplace("video", s.Video);
  card.emplace("audio", s.Audio);
  card.emplace("throttled", s.Throttled);
  card.emplace("progressSeg", s.ProgressSeg);
  card.emplace("segCount", s.SegCount);
  card.emplace("aheadSec", s.AheadSec);
  putPositive(card, "producedSeg", s.ProducedSeg);
  // Width decides for both figures, so a height is never sent alone.
  if (s.Width > 0) {
    card.emplace("width", s.Width);
    card.emplace("height", s.Height);
  }
  putPositive(card, "bitrateKbps", s.BitrateKbps);
  card.emplace("hw", s.HW);
  card.emplace("swFallback", s.SwFallback);
  putText(card, "hwTier", s.HWTier);
  putText(card, "hwDevice", s.HWDevice);
  if (!s.Reasons.empty()) card.emplace("reasons", json::value_from(s.Reasons));
  putText(card, "targetVideoCodec", s.TargetVideoCodec);
  putText(card, "targetAudioCodec", s.TargetAudioCodec);
  putPositive(card, "targetAudioChannels", s.TargetAudioChannels);
  putText(card, "outputVideoRange", s.OutputRange);
  putText(card, "doViSignal", s.DoViSignal);
  if (s.StripDoVi) card.emplace("doViStripped", true);
  card.emplace("targetContainer", "fmp4");
  putPositive(card, "targetVideoBitrateKbps", s.TargetVideoBitrateKbps);
  putPositive(card, "targetAudioBitrateKbps", s.TargetAudioBitrateKbps);
  // This total can rest on source rates, so it may be present even when the session has no target
  // of its own.
  putPositive(card, "targetBitrateKbps", sessionTargetKbps(c.media, c.video, c.audio, s).total);
  // The session's own statement of the source range takes the place of the one worked out from the
  // stream's probe data.
  if (!s.SourceVideoRange.empty()) card["videoRange"] = s.SourceVideoRange;
  putText(card, "subtitle", s.Subtitle);
}

}  // namespace

TargetKbps sessionTargetKbps(const store::MediaRow* media, const store::StreamRow* video, const store::StreamRow* audio,
                             const transcode::Info& session) {
  // Video and audio fall back separately. A video target of 4000 with no audio target and a 640000
  // bit/s source track gives 4000 + 640 = 4640.
  TargetKbps t;
  bool wholeFile = false;
  if (session.TargetVideoBitrateKbps > 0) {
    t.video = session.TargetVideoBitrateKbps;
  } else if (video && video->Bitrate.value_or(0) > 0) {
    // Stored rates are in bits per second, targets in kilobits; the division drops the remainder.
    t.video = *video->Bitrate / 1000;
  } else if (media && media->Bitrate.value_or(0) > 0) {
    t.video = *media->Bitrate / 1000;
    // The overall rate covers the audio as well. At 10000000 bit/s with an audio target of 192,
    // video is 10000, audio 192 and the total 10000, not 10192.
    wholeFile = true;
  }
  if (session.TargetAudioBitrateKbps > 0) {
    t.audio = session.TargetAudioBitrateKbps;
  } else if (audio && audio->Bitrate.value_or(0) > 0) {
    t.audio = *audio->Bitrate / 1000;
  }
  t.total = wholeFile ? t.video : t.video + t.audio;
  return t;
}

// Gathers names and sessions once for all entries, then builds a card per entry: base fields,
// source figures, session figures, byte rate. A failed store read ends the whole answer with an
// error, while an item that is not found costs only its own card.
void DashboardRoutes::HandleNowPlaying(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  json::array cards;
  if (!nowPlaying_) return writeJSON(w, 200, json::object{{"items", std::move(cards)}});
  auto entries = nowPlaying_->List();
  std::vector<std::string> users;
  for (const auto& e : entries) users.push_back(e.UserID);
  auto names = serverState_.DisplayNames(r.ctx, users);
  if (!names) return answers_.Internal(w, r, names.error());
  std::map<std::string, transcode::Info, std::less<>> sessions;
  // Without a List callback the map stays empty, no entry finds a session and each card remains
  // "directplay".
  if (sessions_.List)
    for (auto& info : sessions_.List()) sessions.emplace(info.ID, std::move(info));
  // Items are read as the user who asks, not as the one who plays them. The pointer is used
  // without a test, so the caller must have a principal.
  const auto& owner = caller.principal;
  // Holds misses as well as hits, so several playbacks of one item cost a single read even when
  // the item does not exist.
  std::map<int64_t, std::optional<store::ItemRow>> items;

  for (const auto& e : entries) {
    auto known = items.find(e.ItemID);
    if (known == items.end()) {
      auto item = reads_.ItemByID(r.ctx, owner->UserID, e.ItemID, std::nullopt);
      if (!item) return answers_.Internal(w, r, item.error());
      known = items.emplace(e.ItemID, std::move(*item)).first;
    }
    if (!known->second) continue;
    const store::ItemRow& item = *known->second;

    // The lan flag decides only when the entry names no connection itself.
    std::string connection = e.Connection.empty() ? (e.Lan ? "local" : "remote") : e.Connection;
    boost::json::object card{{"id", e.WireID()},
                             {"userId", e.UserID},
                             {"deviceId", e.DeviceID},
                             {"itemId", std::to_string(e.ItemID)},
                             {"title", item.Title},
                             {"mediaType", item.MetadataType},
                             {"hasPoster", hasPoster(cfg_.AssetsDir(), item.ID)},
                             {"state", e.State},
                             {"timeMs", e.TimeMs},
                             {"durationMs", e.DurationMs},
                             {"lan", e.Lan},
                             {"remoteAddr", e.RemoteAddr},
                             {"connection", connection},
                             {"startedAt", iso(unixMs(e.StartedAt))},
                             {"playback", "directplay"}};
    if (auto name = names->find(e.UserID); name != names->end() && !name->second.empty())
      card.emplace("userName", name->second);
    putText(card, "grandparentTitle", item.GrandparentTitle);
    if (item.Year) card.emplace("year", *item.Year);
    if (item.Idx) card.emplace("index", *item.Idx);
    if (item.ParentIndex) card.emplace("parentIndex", *item.ParentIndex);
    putText(card, "playerProduct", e.PlayerProduct);
    putText(card, "playerName", e.PlayerName);
    putText(card, "playerPlatform", e.PlayerPlatform);
    putText(card, "playerVersion", e.PlayerVersion);

    // Stays null when the entry names a session that is no longer listed; the card is then built
    // as direct play.
    const transcode::Info* session = nullptr;
    if (!e.SessionID.empty())
      if (auto s = sessions.find(e.SessionID); s != sessions.end()) session = &s->second;
    Chosen c = choose(item, e, session);
    if (c.media) {
      putText(card, "container", c.media->Container);
      putText(card, "videoCodec", c.media->VideoCodec);
      // The division comes before the test, so a rate below 1000 bit/s becomes 0 and leaves no
      // key.
      putPositive(card, "sourceBitrateKbps", c.media->Bitrate.value_or(0) / 1000);
      if (c.media->Width.value_or(0) > 0) {
        card.emplace("sourceWidth", *c.media->Width);
        card.emplace("sourceHeight", c.media->Height.value_or(0));
      }
    }
    if (c.part) putPositive(card, "sizeBytes", c.part->SizeBytes);
    if (c.video) {
      if (c.video->FrameRate.value_or(0) > 0) card.emplace("videoFrameRate", *c.video->FrameRate);
      // part can be used without a test here, since choose sets video only from a part's streams.
      auto dv = c.video->DecisionVideo(c.part->ProbeVersion);
      auto range = decision::RangeOf(&dv);
      card.emplace("hdr", range.HDR);
      card.emplace("videoRange", range.Name);
    }
    if (c.audio) {
      putText(card, "audioCodec", c.audio->Codec);
      putText(card, "audioLanguage", c.audio->Language);
      putPositive(card, "audioChannels", c.audio->Channels.value_or(0));
    }
    if (c.subtitle) {
      putText(card, "subtitleLanguage", c.subtitle->Language);
      putText(card, "subtitleCodec", c.subtitle->Codec);
    }
    if (session) {
      applySessionCard(card, c, *session);
    } else if (e.SubtitleStreamIndex && *e.SubtitleStreamIndex >= 0) {
      // Rests on the reported index alone, so it is set even if no stream of the part matched and
      // the language and codec are missing.
      card.emplace("subtitle", "sidecar");
    }
    // There are two ways to stop a playback: ending its session or sending a command to its
    // player. A named product is taken as the sign of the second.
    card.emplace("canTerminate", session != nullptr || !e.PlayerProduct.empty());

    if (monitor_) {
      // The monitor keeps rates by these keys, so their spelling must agree with the side that
      // records the bytes. User "7" playing part 42 directly reads "p:7:42".
      std::string key;
      if (session) {
        key = "s:" + session->ID;
      } else if (c.part) {
        key = "p:" + e.UserID + ":" + std::to_string(c.part->ID);
      }
      // Bytes per second become kilobits: 250000 * 8 / 1000 = 2000. A rate of 0 is still sent,
      // unlike the figures put through putPositive.
      if (!key.empty()) card.emplace("bandwidthKbps", monitor_->RateFor(key) * 8 / 1000);
    }
    cards.push_back(SortedObject(card));
  }
  writeJSON(w, 200, json::object{{"items", std::move(cards)}});
}

}  // namespace orvo::api
