// POST "/v1/playback/decisions": how a client plays an item. Every answer carries the part
// file's URL with a four-hour token; a remux or transcode that the client wants as HLS is
// stored for one session start.
#include "api/playback_decision.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/answers.h"
#include "api/lan.h"
#include "api/part_files.h"
#include "api/playback_routes.h"
#include "api/reply.h"
#include "api/subtitles.h"
#include "auth/principal.h"
#include "auth/verifier.h"
#include "base/json.h"
#include "base/library_file.h"
#include "base/random.h"
#include "base/text.h"
#include "config/config.h"
#include "decision/profile_json.h"
#include "decision/registry.h"
#include "nowplaying/registry.h"
#include "prefs/reader.h"
#include "store/catalogue_reads.h"
#include "store/item_rows.h"
#include "transcode/manager.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

// Both pointers are set or both are null. They point into the ItemRow that was searched and dangle
// once that row is reassigned or destroyed.
struct Chosen {
  const store::MediaRow* media = nullptr;
  const store::PartRow* part = nullptr;
};

// The part with that id in any media version; none when absent.
Chosen findPart(const store::ItemRow& item, int64_t partID) {
  for (const auto& m : item.Media)
    for (const auto& p : m.Parts)
      if (p.ID == partID) return {&m, &p};
  return {};
}

// The first part of the first media version; none when there is none.
Chosen firstPart(const store::ItemRow& item) {
  if (item.Media.empty() || item.Media.front().Parts.empty()) return {};
  return {&item.Media.front(), &item.Media.front().Parts.front()};
}

// Whole kilobits, rounded down: 4500999 gives 4500. An absent rate gives 0.
int kbps(const std::optional<int64_t>& bitsPerSecond) { return int(bitsPerSecond.value_or(0) / 1000); }

// Describes the output that an HLS client will get. Size, bitrate and tone mapping appear just for
// a re-encoded video; a copied one keeps the source's, so the codec "copy" says enough.
json::object targetJSON(const decision::Plan& p) {
  JSONMap t{{"videoCodec", json::value(p.VideoCodec)}, {"audioCodec", json::value(p.AudioCodec)}};
  if (p.VideoCodec != "copy") {
    // TargetHeight 0 means the picture is not scaled, so the source size is reported. A 1920x1080
    // source with target height 720 and width 1280 gives 1280x720; with target height 0 it gives
    // 1920x1080.
    bool target = p.TargetHeight != 0;
    t["width"] = target ? p.TargetWidth : p.SourceWidth;
    t["height"] = target ? p.TargetHeight : p.SourceHeight;
    t["videoBitrateKbps"] = p.TargetBitrateKbps;
    if (p.ToneMap) t["toneMap"] = true;
  }
  // The channel count is left out when the audio is copied or the plan has no count.
  if (p.AudioCodec != "copy" && p.AudioChannels > 0) t["audioChannels"] = p.AudioChannels;
  return SortedObject(std::move(t));
}

json::object verdictJSON(const decision::Verdict& v) {
  json::array reasons;
  for (const auto& r : v.Reasons) reasons.emplace_back(r);
  return SortedObject(JSONMap{{"audio", json::value(v.Audio)},
                              {"reasons", std::move(reasons)},
                              {"subtitle", json::value(v.Subtitle)},
                              {"video", json::value(v.Video)}});
}

}  // namespace

// Turns the catalogue rows into the input of Decide. Absent columns become empty text or 0, and
// the streams keep their catalogue index, by which the plan's burnt-in subtitle is found again
// later.
decision::Source decisionInput(const store::MediaRow& media, const store::PartRow& part) {
  decision::Source s;
  s.Container = media.Container.value_or("");
  // The part's own duration wins when it is at least 1 ms. A part with 0 or no duration takes that
  // of its media version, and 0 when that is absent too.
  s.DurationMs = part.DurationMs.value_or(0) >= 1 ? *part.DurationMs : media.DurationMs.value_or(0);
  s.BitrateKbps = kbps(media.Bitrate);
  for (const auto& st : part.Streams) {
    // An attached picture, such as cover art, is stored as a video stream and must not be taken
    // for the film. Once a video is set, later video streams are ignored.
    if (st.Type == "video" && !st.AttachedPic && !s.Video) {
      s.Video = st.DecisionVideo(part.ProbeVersion);
    } else if (st.Type == "audio") {
      s.Audio.push_back({int(st.Index), st.Codec.value_or(""), int(st.Channels.value_or(0)), st.Language.value_or(""),
                         st.Default, kbps(st.Bitrate)});
    } else if (st.Type == "subtitle") {
      s.Subtitles.push_back({int(st.Index), st.Codec.value_or(""), st.Language.value_or(""), st.Forced, st.External,
                             st.Path.value_or("")});
    }
  }
  return s;
}

// The rule of the sidecar or downloaded subtitle file that a plan burns in.
base::FileRule burntSubtitleRule(const PartFiles& files, const store::PartRow& part, int64_t index) {
  for (const auto& s : part.Streams)
    if (s.Type == "subtitle" && s.Index == index) return files.SubtitleRule(part, s);
  // With no matching stream the empty row has no source, so SubtitleRule treats it as a sidecar:
  // the file must still lie within the part's libraries or its recorded folder.
  return files.SubtitleRule(part, store::StreamRow{});
}

// The protocol is set even when the request has no constraints; everything else then keeps the
// defaults of decision::Constraints.
decision::Constraints toConstraints(const std::optional<DecisionRequestConstraints>& c, std::string_view protocol) {
  decision::Constraints out;
  out.Protocol = protocol;
  if (!c) return out;
  // Negative limits are raised to 0, the value an absent one gets too, so -5 and no limit reach
  // Decide alike.
  out.MaxBitrateKbps = std::max(0, c->MaxBitrateKbps.value_or(0));
  out.MaxResolution = std::max(0, c->MaxResolution.value_or(0));
  out.DirectPlay = c->DirectPlay;
  out.DirectStream = c->DirectStream;
  out.DecodeFailed = c->DecodeFailed.value_or(false);
  out.AudioStreamIndex = c->AudioStreamIndex;
  out.SubtitleStreamIndex = c->SubtitleStreamIndex;
  if (c->SubtitleMode) out.SubtitleMode = c->SubtitleMode->Value;
  return out;
}

// Builds one log line, such as "Decision for item 12 'Film' part 7: video transcode, audio copy,
// subtitle none (a, b) — protocol hls → h264 1280x720 @ 4000 kbps, audio copy". A null plan ends
// it after the protocol.
std::string decisionLine(int64_t itemID, std::string_view title, int64_t partID, std::string_view protocol,
                         const decision::Plan* plan, const decision::Verdict& v) {
  std::string line = fmt::format("Decision for item {} '{}' part {}: video {}, audio {}, subtitle {}", itemID, title,
                                 partID, v.Video, v.Audio, v.Subtitle);
  // The first reason opens the bracket and later ones follow a comma; the bracket is closed below
  // under the same condition, so no reasons leave no brackets.
  for (std::size_t i = 0; i < v.Reasons.size(); ++i) line += (i == 0 ? " (" : ", ") + v.Reasons[i];
  if (!v.Reasons.empty()) line += ")";
  if (!protocol.empty()) line += " — protocol " + std::string(protocol);
  if (plan) {
    line += " → " + plan->VideoCodec;
    if (plan->VideoCodec != "copy")
      line += fmt::format(" {}x{} @ {} kbps", plan->TargetWidth, plan->TargetHeight, plan->TargetBitrateKbps);
    if (!plan->AudioCodec.empty()) {
      line += ", audio " + plan->AudioCodec;
      if (plan->AudioCodec != "copy") line += fmt::format(" {}ch", plan->AudioChannels);
    }
    if (plan->ToneMap) line += ", tone-map " + plan->ToneMapAlgorithm;
  }
  return line;
}

// nowPlaying, profiles, analyzePart and tm may be null or empty. Without them there is, in turn,
// no remote stream limit, a default profile for every request, no probing on demand, and neither
// HLS nor converted subtitles. What is passed by reference or pointer is not owned and must
// outlive this object.
PlaybackRoutes::PlaybackRoutes(const config::Config& cfg, store::CatalogueReads& reads, const prefs::Reader& prefs,
                               const LanCheck& lan, auth::Verifier& verifier, nowplaying::Registry* nowPlaying,
                               const decision::Registry* profiles, AnalyzePart analyzePart, transcode::Manager* tm,
                               const PartFiles& files, base::Logger log, const Answers& answers)
    : cfg_(cfg),
      reads_(reads),
      prefs_(prefs),
      lan_(lan),
      verifier_(verifier),
      nowPlaying_(nowPlaying),
      profiles_(profiles),
      analyzePart_(std::move(analyzePart)),
      tm_(tm),
      files_(files),
      log_(std::move(log)),
      answers_(answers) {}

// Returns the 403 to send, or nothing when the play may go on. A limit of 0 or less turns the
// check off, and callers on the LAN are exempt.
std::optional<problem::Problem> PlaybackRoutes::wanStreamLimit(const listener::Request& r, const auth::Principal& p,
                                                               int64_t itemID) const {
  int64_t limit = prefs_.Get(r.ctx, prefs::kWanPerUserStreams);
  if (limit <= 0 || !nowPlaying_ || lan_.IsLan(r)) return std::nullopt;
  // Has to match the form of Entry::ID(): user, device and item joined by NUL characters. The
  // entry with this key is the same device already playing the same item, so asking for a new
  // decision in the middle of a play does not count against itself.
  std::string key = p.UserID + '\0' + p.DeviceID + '\0' + std::to_string(itemID);
  int64_t remote = 0;
  for (const auto& e : nowPlaying_->List())
    if (e.UserID == p.UserID && !e.Lan && e.ID() != key) ++remote;
  // The count leaves out the play being asked for. With a limit of 2, one other remote stream lets
  // this one through as the second, and two others refuse it.
  if (remote < limit) return std::nullopt;
  return problem::New(403, "stream_limit", "Remote stream limit reached")
      .WithDetail(fmt::format("This account may play at most {} remote stream{} at a time; stop another stream and "
                              "try again.",
                              limit, limit == 1 ? "" : "s"));
}

// Never fails: a profile that cannot be used falls back to the named one, then the generic one,
// then a default Profile.
decision::Profile PlaybackRoutes::resolveProfile(const std::optional<json::object>& o) const {
  if (!profiles_) return {};
  const decision::Profile* generic = profiles_->Generic();
  decision::Profile fallback = generic ? *generic : decision::Profile{};
  if (!o || o->empty()) return fallback;
  const json::value* id = o->if_contains("id");
  const decision::Profile* named = id && id->is_string() ? profiles_->Get(id->get_string()) : nullptr;
  // A known id alone selects the registered profile. With further keys beside it the object is
  // parsed as an inline profile, and the registered one serves just as the fallback if that parse
  // fails.
  if (named && o->size() == 1) return *named;
  auto inline_ = decision::ParseInline(base::WriteJSON(*o));
  if (inline_) return std::move(*inline_);
  log_.Debug("inline profile rejected — falling back", {{"id", !id               ? ""
                                                               : id->is_string() ? std::string(id->get_string())
                                                                                 : base::WriteJSON(*id)},
                                                        base::Err(inline_.error())});
  return named ? *named : fallback;
}

// Checks the request, picks the part, probes it if it never was, and lets Decide choose. Then it
// mints the part's token and, for HLS, stores the decision for the session start. The cheap
// refusals come first, so a bad or over-limit request costs no probe.
void PlaybackRoutes::HandleDecision(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto body = readBody(r);
  // An unreadable body and one that does not decode end in the same error, and so in the same 400.
  auto req = body ? DecisionRequest::Decode(*body) : std::unexpected(body.error());
  if (!req || !req->Protocol.Valid())
    return writeProblem(w,
                        problem::New(400, "validation_failed", "Body must carry itemId and protocol \"http\"|\"hls\""));
  // The id arrives as text. One that is no number, or is below 1, cannot name an item and gets 404
  // rather than 400.
  auto itemID = base::ParseDecimal(req->ItemID);
  if (!itemID || *itemID < 1) return writeProblem(w, problem::New(404, "not_found", "No such item"));

  auto item = reads_.ItemByID(r.ctx, p->UserID, *itemID, p->Allowed);
  if (!item) return answers_.Internal(w, r, item.error());
  if (!*item || !firstPart(**item).part) return writeProblem(w, problem::New(404, "not_found", "Nothing playable"));
  Chosen chosen = firstPart(**item);
  // An empty partId counts as none given and keeps the first part. One that is malformed, or
  // belongs to another item, gives 404 instead of quietly playing a different part.
  if (req->PartID && !req->PartID->empty()) {
    auto id = base::ParseDecimal(*req->PartID);
    chosen = id && *id > 0 ? findPart(**item, *id) : Chosen{};
    if (!chosen.part) return writeProblem(w, problem::New(404, "not_found", "No such part"));
  }
  if (auto refused = wanStreamLimit(r, *p, *itemID)) return writeProblem(w, *refused);

  // Both conditions are needed: a part with version 0 that already has streams is decided on
  // those, without waiting for a probe.
  if (chosen.part->ProbeVersion == 0 && chosen.part->Streams.empty() && analyzePart_) {
    // Copied because chosen points into item, which is reloaded below.
    int64_t partID = chosen.part->ID;
    auto probed = analyzePart_(r.ctx, partID);
    // A file changed since its scan is identified again, which probes it.
    if (!probed && probed.error().Is(base::ErrLibraryFileChanged)) {
      // Called for its effect on the catalogue: OpenMedia identifies the changed file again. The
      // opened file is not used and closes at the end of this block.
      auto opened = files_.OpenMedia(r.ctx, answers_.ReqLog(r), "Playback", fmt::format("part {}", partID),
                                     *chosen.part, p->Allowed);
      if (opened) probed = {};
      // A missing file replaces the error, so that it is answered with 404. Other failures keep
      // the first error and end in the 503 below.
      if (!opened && opened.error().Is(base::ErrLibraryFileMissing)) probed = std::unexpected(opened.error());
    }
    if (!probed) {
      // A file that is not there is answered as for a probed part: no probe mends that.
      if (probed.error().Is(base::ErrLibraryFileMissing)) return WriteMediaProblem(w, probed.error());
      log_.Warn("on-demand analyze failed", {{"part", partID}, base::Err(probed.error())});
      return writeProblem(w,
                          problem::New(503, "upstream_failed", "Media analysis failed — the file could not be probed"));
    }
    // Reads the streams that the probe has just recorded. The assignment destroys the old row, so
    // chosen must be found again before it is used.
    item = reads_.ItemByID(r.ctx, p->UserID, *itemID, p->Allowed);
    if (!item || !*item)
      return answers_.Internal(w, r, (item ? base::Error("item gone") : item.error()).Wrap("reload after analyze"));
    chosen = findPart(**item, partID);
    // The part may have left the item while it was being probed; the item's first part is then
    // played instead.
    if (!chosen.part) chosen = firstPart(**item);
    if (!chosen.part) return answers_.Internal(w, r, base::Error("reload after analyze: nothing playable"));
  }
  const store::ItemRow& it = **item;

  decision::DecisionInput in;
  in.Source = decisionInput(*chosen.media, *chosen.part);
  in.Constraints = toConstraints(req->Constraints, req->Protocol.Value);
  in.Options.DisableVideo = prefs_.Get(r.ctx, prefs::kTranscodeDisableVideo);
  // The preference alone is not enough: without a manager that supports tone mapping, Decide must
  // not plan it. TextBurn depends on the manager in the same way.
  in.Options.ToneMap = prefs_.Get(r.ctx, prefs::kTranscodeToneMapping) && tm_ && tm_->SupportsToneMap();
  in.Options.ToneMapAlgorithm = prefs_.Get(r.ctx, prefs::kTranscodeToneMapAlgorithm);
  in.Options.TextBurn = tm_ && tm_->SupportsTextBurn();
  in.Options.MaxHeight = int(prefs_.Get(r.ctx, prefs::kTranscodeMaxHeight));
  if (tm_) {
    in.Options.Strip = tm_->StripCaps();
    in.Options.ToneMapDoVi = tm_->ToneMapDoVi();
  }
  decision::Decision d = decision::Decide(resolveProfile(req->Profile), in);
  // Points into d.Plan, which is moved into the stored decision below; every use of plan has to
  // come before that move.
  const decision::Plan* plan = d.Plan ? &*d.Plan : nullptr;
  auto log = answers_.ReqLog(r).With({{"component", "transcoder"}});
  log.Debug(decisionLine(it.ID, it.Title, chosen.part->ID, req->Protocol.Value, plan, d.Verdict));
  // Having no plan is not a refusal in itself. This reason alone ends the request here; any other
  // answer without a plan goes on and carries the direct URL.
  if (!plan && std::ranges::find(d.Verdict.Reasons, "transcode.disabled.by.pref") != d.Verdict.Reasons.end()) {
    log.Warn(
        fmt::format("Playback of item {} '{}' refused — it needs a video transcode and transcodeDisableVideo is on",
                    it.ID, it.Title));
    return writeProblem(
        w, problem::New(400, "transcode_disabled", "Playback needs a video transcode, which this server disables"));
  }

  int64_t partID = chosen.part->ID;
  // The token names one user and one part, for example "part:7", so it has to be minted for the
  // part finally chosen, after any reload.
  auto token = verifier_.MintAssetToken(p->UserID, "part:" + std::to_string(partID));
  if (!token) return answers_.Internal(w, r, token.error());
  // Labels an answer for which nothing is stored. When a decision is stored, its own id takes this
  // one's place.
  auto uuid = base::NewUUID();
  if (!uuid) return answers_.Internal(w, r, uuid.error());
  auto expiresMs = std::chrono::duration_cast<std::chrono::milliseconds>(token->expiresAt.time_since_epoch()).count();
  JSONMap reply{
      {"decisionId", json::value(*uuid)},
      {"directUrl", json::value(fmt::format("/v1/parts/{}/file?token={}", partID, token->token))},
      {"hls", nullptr},
      {"playbackToken",
       SortedObject(JSONMap{{"expiresAt", json::value(iso(expiresMs))}, {"token", json::value(token->token)}})},
      {"verdict", verdictJSON(d.Verdict)},
  };
  // Text subtitles as WebVTT, converted by the transcode manager.
  if (tm_) reply["subtitles"] = sidecarSubtitles(*chosen.part, token->token);
  // An "http" client gets no stored decision even when there is a plan; its answer keeps "hls"
  // null.
  if (plan && req->Protocol.Value == "hls" && tm_) {
    reply["target"] = targetJSON(*plan);
    transcode::StoredDecision stored;
    // A burnt-in subtitle only from inside the library or beside the part's file as its probe
    // recorded it.
    auto recorded = reads_.PartForPlayback(r.ctx, partID, std::nullopt);
    // No library filter is needed, as the item was already read with the caller's allowed
    // libraries.
    if (!recorded) return answers_.Internal(w, r, recorded.error());
    // A copy, so that the folder and the locations which SubtitleRule checks against can be filled
    // in from the playback read. If that read finds no row, the copy keeps what the item gave.
    store::PartRow part = *chosen.part;
    if (*recorded) {
      part.RealDir = (*recorded)->RealDir;
      part.Locations = (*recorded)->Locations;
    }
    // A burnt-in subtitle file is not read here: the session start opens it under this rule.
    if (!plan->SubtitleExternalPath.empty())
      stored.SubtitleRule = burntSubtitleRule(files_, part, plan->SubtitleStreamIndex);
    stored.UserID = p->UserID;
    stored.ItemID = it.ID;
    stored.Title = it.Title;
    stored.MediaID = chosen.media->ID;
    stored.PartID = partID;
    stored.Path = chosen.part->Path;
    stored.DurationMs = in.Source.DurationMs;
    stored.Verdict = d.Verdict;
    // Leaves plan pointing at a moved-from value: it must not be read after this.
    stored.Plan = std::move(d.Plan);
    auto id = tm_->PutDecision(std::move(stored));
    if (!id) return answers_.Internal(w, r, id.error());
    // The session start needs the id under which the manager stored the decision, so it replaces
    // the random one.
    reply["decisionId"] = *id;
    reply["hls"] = SortedObject(JSONMap{{"startUrl", json::value("/v1/playback/sessions")}});
  }
  writeJSON(w, 200, SortedObject(std::move(reply)));
}

}  // namespace orvo::api
