// The manager's session table: starting a session for a stored decision, finding, stopping and
// listing sessions, and sweeping the folders an earlier run left behind.
#include <fmt/format.h>

#include <filesystem>

#include "base/library_file.h"
#include "base/paths.h"
#include "base/random.h"
#include "transcode/errors.h"
#include "transcode/manager.h"
#include "transcode/session.h"
#include "transcode/webvtt.h"

namespace orvo::transcode {

namespace {

// Below this much free space in the session root a new session is refused.
constexpr int64_t kMinFreeBytes = 64 << 20;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string videoPart(const StoredDecision& d) {
  const decision::Plan& p = *d.Plan;
  if (p.VideoCodec == "copy") return d.Verdict.Video;
  // A transcode that keeps the picture size (a bit-rate limit alone) encodes at the source's size.
  int w = p.TargetWidth, h = p.TargetHeight;
  if (w == 0 || h == 0) w = p.SourceWidth, h = p.SourceHeight;
  if (w == 0 || h == 0)
    return fmt::format("{} → {} source size {} kbps", d.Verdict.Video, p.VideoCodec, p.TargetBitrateKbps);
  return fmt::format("{} → {} {}x{} {} kbps", d.Verdict.Video, p.VideoCodec, w, h, p.TargetBitrateKbps);
}

// The segment length the log names: a copy grid's segments follow the source's keyframes, so
// their mean length, to the nearest second, stands for them; otherwise the session's own.
int64_t loggedSegSeconds(const transcode::Session& s) {
  if (!s.Grid) return s.SegDur;
  return std::max<int64_t>(1, (s.Grid->DurationMs / s.Grid->Count() + 500) / 1000);
}

std::string audioPart(const StoredDecision& d) {
  const decision::Plan& p = *d.Plan;
  if (!p.AudioCodec.empty() && p.AudioCodec != "copy")
    return fmt::format("{} → {} {}ch", d.Verdict.Audio, p.AudioCodec, p.AudioChannels);
  if (!p.SourceAudioCodec.empty()) return fmt::format("{} ({})", d.Verdict.Audio, p.SourceAudioCodec);
  return d.Verdict.Audio;
}

// The source, opened and checked by the caller, and a burnt-in subtitle file opened under its
// rule: ffmpeg and the key-frame reader open the checked descriptors, so that a link planted in a
// library never leads them elsewhere, not even when it is swapped after the check. Nothing is
// ever handed on by its name: a file that cannot be opened is the session's error. The log names
// the source's real path.
base::Result<SessionInputs> openInputs(StoredDecision& d, std::shared_ptr<const base::LibraryFile> source) {
  if (!source) return base::Fail(base::Error("open " + d.Path + ": no file was opened", &base::ErrLibraryFileMissing));
  SessionInputs in;
  in.Source = std::move(source);
  d.Path = in.Source->RealPath();
  return in;
}

// The burnt-in subtitle file, opened under its rule for the session's copy to be made from; none
// when the plan burns in no file.
base::Result<std::optional<base::LibraryFile>> openBurntSubtitle(const StoredDecision& d) {
  const std::string& sub = d.Plan->SubtitleExternalPath;
  if (sub.empty() || !BurnsTextSubtitle(*d.Plan)) return std::nullopt;
  if (!d.SubtitleRule)
    return base::Fail(base::Error("open " + sub + ": no rule says what it may be", &base::ErrLibraryFileRefused));
  auto file = base::LibraryFile::Open(sub, *d.SubtitleRule);
  if (!file) return std::unexpected(file.error());
  return std::optional<base::LibraryFile>(std::move(*file));
}

}  // namespace

std::vector<base::ToolInput> SessionInputs::ToolInputs() const {
  if (!Source) return {};
  return {Source->Input()};
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

int Manager::videoTranscodesLocked() const {
  int n = 0;
  for (const auto& [id, s] : sessions_)
    if (s->Dec.Plan->VideoCodec != "copy" && !s->IsStopped()) ++n;
  return n;
}

base::Result<std::shared_ptr<transcode::Session>> Manager::StartSession(const base::Context& ctx, StoredDecision d,
                                                                        std::shared_ptr<const base::LibraryFile> source,
                                                                        int64_t startMs) {
  if (!d.Plan) return base::Fail("decision has no transcode plan");
  auto inputs = openInputs(d, std::move(source));
  if (!inputs) return std::unexpected(inputs.error());
  auto subtitle = openBurntSubtitle(d);
  if (!subtitle) return std::unexpected(subtitle.error());
  bool copy = d.Plan->VideoCodec == "copy";
  SessionSetup setup;
  setup.Inputs = std::move(*inputs);
  if (copy) {
    std::tie(setup.Grid, setup.cueKey) =
        CopyGridFor(d.Path, d.Plan->VideoStreamIndex, d.DurationMs, setup.Inputs.Source->ToolPath());
  }
  int64_t limit = prefs_.Get(ctx, prefs::kTranscodeMaxSessions);

  std::string root = SessionRoot(ctx);
  int64_t freeBytes = FreeSpace(root).freeBytes;
  if (freeBytes >= 1 && freeBytes < kMinFreeBytes) {
    log_.Warn("transcode temp dir out of space — refusing session", {{"dir", root}, {"freeBytes", freeBytes}});
    return base::Fail(ErrTempDirFull);
  }
  if (!copy) setup.HW = HwPlanFor(ctx, &*d.Plan);
  auto id = base::NewUUID();
  if (!id) return std::unexpected(id.error());
  setup.ID = *id;
  setup.Dir = base::JoinPath(root, *id);
  setup.Dec = std::move(d);
  std::optional<HWPlan> hw = setup.HW;

  std::shared_ptr<transcode::Session> s;
  {
    std::unique_lock lock(mu_);
    if (limit > 0 && !copy) {
      int inUse = videoTranscodesLocked();
      if (inUse >= limit) {
        lock.unlock();
        log_.Warn(fmt::format(
            "Transcoder: refusing a session for item {} '{}' (user {}) — {} of {} simultaneous video transcodes in use",
            setup.Dec.ItemID, setup.Dec.Title, setup.Dec.UserID, inUse, limit));
        return base::Fail(ErrSessionLimit);
      }
    }
    s = std::make_shared<transcode::Session>(*this, std::move(setup));
    sessions_[s->ID] = s;
  }

  auto made = s->MakeDirs();
  if (!made && root != tempDir_) {
    log_.Warn("transcode temp dir unusable — falling back to the default", {{"dir", root}, base::Err(made.error())});
    s->Dir = base::JoinPath(tempDir_, s->ID);
    made = s->MakeDirs();
  }
  if (!made) {
    RemoveSession(s->ID);
    s->Abandon();
    return std::unexpected(made.error());
  }
  // The subtitle filter opens its file again and picks its format by the content, and would
  // follow a playlist to the files it names: it reads the session's own copy, converted once from
  // a checked descriptor by a run that reads the file as a text subtitle, or the source as a
  // media container, alone. The subtitle file itself is let go once copied.
  if (BurnsTextSubtitle(*s->Dec.Plan)) {
    const VTTExtractor copier(*this);
    const std::string copy = s->BurntSubtitlePath();
    auto copied = *subtitle
                      ? copier.ConvertSubtitleFile(ctx, **subtitle, "ass", copy)
                      : copier.ConvertStream(ctx, *s->Inputs.Source, s->Dec.Plan->SubtitleStreamIndex, "ass", copy);
    if (!copied) {
      RemoveSession(s->ID);
      s->Abandon();
      return std::unexpected(copied.error());
    }
  }

  int startSeg = 0;
  if (startMs > 0) startSeg = s->Grid ? s->Grid->IndexForMs(startMs) : int(startMs / (int64_t(s->SegDur) * 1000));
  startSeg = std::min(startSeg, s->SegCount - 1);
  if (auto started = s->Start(startSeg); !started) {
    RemoveSession(s->ID);
    s->Abandon();
    return std::unexpected(started.error().Wrap("spawn ffmpeg"));
  }
  logStart(*s, hw, startSeg);
  Publish(s->ID, s->Dec, "started",
          {{"video", s->Dec.Verdict.Video},
           {"audio", s->Dec.Verdict.Audio},
           {"subtitle", s->Dec.Verdict.Subtitle},
           {"hw", hw ? hw->Tier() : ""}});
  return s;
}

void Manager::logStart(const transcode::Session& s, const std::optional<HWPlan>& plan, int startSeg) const {
  const StoredDecision& d = s.Dec;
  std::string hw = "software";
  if (plan) hw = fmt::format("{} ({})", plan->Tier(), plan->Device ? plan->Device->ID : "");
  log_.Info(fmt::format(
      "Transcoder: session {} started for '{}' (item {}, user {}) — video {}, audio {}, subtitle {}, hw {}, {} "
      "segments of {}s from segment {}",
      s.ID, d.Title, d.ItemID, d.UserID, videoPart(d), audioPart(d), d.Verdict.Subtitle, hw, s.SegCount,
      loggedSegSeconds(s), startSeg));
}

std::shared_ptr<transcode::Session> Manager::Session(std::string_view id) {
  std::shared_ptr<transcode::Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  return s->IsStopped() ? nullptr : s;
}

bool Manager::Stop(std::string_view id, std::string_view reason, std::string_view message) {
  std::shared_ptr<transcode::Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->Stop(reason, message);
  return true;
}

void Manager::StopAll() {
  std::map<std::string, std::shared_ptr<transcode::Session>, std::less<>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  if (sessions.empty()) return;
  log_.Info(fmt::format("Transcoder: stopping {} sessions (shutdown)", sessions.size()));
  for (auto& [id, s] : sessions) s->Stop("shutdown", "");
}

std::vector<Info> Manager::List() {
  std::vector<std::shared_ptr<transcode::Session>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) sessions.push_back(s);
  }
  std::vector<Info> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back(s->Snapshot());
  return out;
}

void Manager::SweepOrphans() {
  std::vector<std::string> roots{tempDir_};
  if (auto pref = PrefTempDir(base::Context()); pref && !pref->empty() && *pref != tempDir_) roots.push_back(*pref);
  namespace fs = std::filesystem;
  for (const std::string& root : roots) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      std::string name = it->path().filename().string();
      if (!it->is_directory(ignored) || it->is_symlink(ignored) || !isUUID(name)) continue;
      if (!fs::is_regular_file(it->path() / SessionMarker, ignored)) continue;
      fs::remove_all(it->path(), ignored);
      ++count;
    }
    if (count > 0) log_.Info("swept transcode leftovers", {{"dir", root}, {"count", count}});
  }
}

}  // namespace orvo::transcode
