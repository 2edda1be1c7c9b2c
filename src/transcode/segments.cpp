// Segment production and waiting: the monitor that finalises a run's files (placing copy-mode
// output on the keyframe grid), silence restarts, throttling, pruning, and the player's waits.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "transcode/errors.h"
#include "transcode/manager.h"
#include "transcode/session.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Makes the files ffmpeg leaves on disk servable to the player. A monitor task per run wakes,
// takes mu_, finalises files in ffmpeg's numbering, counts those lying beyond, and pauses or
// continues the process; a request waiting for a segment runs the same finalising step itself.
// Both work on the current run's head and nextNamed, and both must look at run_ again after
// finalising, because a misplaced file or missing audio can kill the run and start another. When
// no restart is left the session fails, and that stored failure is what ends the waits.
constexpr auto kMonitorPeriod = 100ms;
// Bounds the time one pass holds mu_, since finalising may open and parse a file; the rest is
// taken in later passes.
constexpr int kFinalizePerPass = 32;
// Higher than the finalising limit because probing costs one stat per file.
constexpr int kProbePerPass = 1024;
constexpr auto kSegmentWait = 8s;
constexpr auto kWaitStep = 50ms;
constexpr int64_t kFarSeekMs = 30000;
// Applied on both sides of the grid bound: with a bound at 12000 ms, a file starting at 12040 is
// accepted and one at 12150 is a mismatch.
constexpr int64_t kPlacementToleranceMs = 100;
// Counted over the whole session, not per run, so repeated audio gaps can't restart ffmpeg without
// end.
constexpr int kMaxSilenceRespawns = 10;
constexpr auto kPruneEvery = 5s;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One wait step: ErrSegmentWaitTimedOut past the deadline, else up to 50 ms, cut short when the
// request ends; the request's end (its context, or its client gone) as an error.
std::optional<base::Error> waitTick(const base::Context& ctx, const ClientGoneFn& gone,
                                    SteadyClock::time_point deadline) {
  // Tested before the sleep: the caller has looked at the disk since the previous step, so a file
  // that appeared during the last sleep is still served.
  if (SteadyClock::now() >= deadline) return base::Error::Of(ErrSegmentWaitTimedOut);
  ctx.Sleep(kWaitStep);
  if (ctx.Done()) return ctx.Err();
  if (gone && gone()) return base::Error::Of(base::ErrCanceled);
  return std::nullopt;
}

}  // namespace

std::string fmtClock(int64_t ms) {
  // Fractions are dropped: 59999 ms gives "0:59" and 3725999 ms gives "1:02:05".
  int64_t s = ms / 1000;
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Walks the top-level boxes from the start, jumping by each box's size. ffmpeg may still be
// writing the file, so a box reaching past the current end means not complete yet: after a 24-byte
// box, a 700-byte moov with 300 bytes on disk fails the size test and the caller polls again.
bool initComplete(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto be = [&](std::size_t at, int bytes) {
    uint64_t v = 0;
    // The cast to uint8_t matters: a plain char of 0x80 or more could be sign-extended and spoil
    // the higher bytes.
    for (int i = 0; i < bytes; ++i) v = v << 8 | uint8_t(data[at + i]);
    return v;
  };
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    uint64_t size = be(at, 4);
    std::string_view type(data.data() + at + 4, 4);
    // Size 1 announces a 64-bit size after the type, so the header then takes 16 bytes.
    if (size == 1) {
      if (at + 16 > data.size()) return false;
      size = be(at + 8, 8);
    }
    // A size below 8 can't cover its own header, and 0 would keep the loop on the same spot.
    // Comparing with the bytes left, instead of adding size to at, avoids overflow for huge 64-bit
    // values.
    if (size < 8 || size > data.size() - at) return false;
    if (type == "moov") return true;
    at += size;
  }
  return false;
}

// ---- The monitor ----

void Session::monitorRun(const std::shared_ptr<EncodeRun>& r) {
  while (true) {
    std::this_thread::sleep_for(kMonitorPeriod);
    bool done, advanced;
    {
      std::lock_guard lock(mu_);
      // A replaced run has its own monitor, so this one ends. The shared pointer keeps r valid
      // until then.
      if (r != run_ || stopped_) return;
      advanced = advanceHeadLocked(r);
      // Finalising may have replaced or killed the run.
      if (r != run_) return;
      probeProducedLocked(*r);
      evalThrottleLocked(*r);
      done = r->done;
    }
    // One pass takes a limited number of files, so a finished run is drained first: with 100 files
    // left, the passes finalise 32, 32, 32 and 4, and the next one finds nothing and ends the
    // task.
    if (done && !advanced) return;
  }
}

bool Session::advanceHeadLocked(const std::shared_ptr<EncodeRun>& r) {
  bool any = false;
  for (int i = 0; i < kFinalizePerPass; ++i) {
    // Stops at the first gap in ffmpeg's numbering. The bound follows a shifted start: with 100
    // segments, request 40 and a landing at 38, segment 99 is in file 101, so the bound is 102.
    if (r->nextNamed >= namedBound(*r) || !fileExists(SegPath(r->nextNamed))) break;
    if (!finalizeSegmentLocked(r)) break;
    any = true;
  }
  return any;
}

bool Session::initTracksLocked() {
  // Cached for the session, later runs included. A failed read isn't remembered, so the next pass
  // tries again.
  if (initTracks_) return true;
  auto tracks = ReadInitTracks(OutDir() + "/init.mp4");
  if (!tracks) return false;
  initTracks_ = std::move(*tracks);
  return true;
}

// Takes the file nextNamed and makes it servable, or gives up. True means the file was consumed
// and the caller may go on; false means the init segment can't be read yet, or that r was handed
// to a restart or failure path and must not be used as the current run.
bool Session::finalizeSegmentLocked(const std::shared_ptr<EncodeRun>& r) {
  if (r != run_) return false;
  std::string path = SegPath(r->nextNamed);
  // On the uniform grid ffmpeg's number is the segment number, so nothing is renamed and head and
  // nextNamed move together. The file is opened just to see whether expected source audio is
  // missing from it.
  if (!Grid) {
    if (expectsAudio(*r)) {
      if (!initTracksLocked()) return false;
      auto info = readFragmentInfo(path, *initTracks_);
      if (info && info->AudioStarved()) return audioAbsentLocked(r, r->nextNamed);
    }
    ++r->head;
    ++r->nextNamed;
    return true;
  }

  if (!initTracksLocked()) return false;
  auto info = readFragmentInfo(path, *initTracks_);
  if (!info) {
    // With source audio expected, this ffmpeg message is taken as audio missing from the requested
    // segment on, not as a grid mismatch.
    if (expectsAudio(*r) && r->stderrSink->Contains("Cannot write moov atom before"))
      return audioAbsentLocked(r, r->reqSeg);
    return auditFailLocked(r, r->nextNamed, 0, info.error());
  }
  // The fragment's own start time decides the slot, not the file's number: output asked for at
  // segment 40 may really begin at the bound of segment 38.
  auto [s, diff] = Grid->NearestIndex(info->startMs);
  if (diff > kPlacementToleranceMs || diff < -kPlacementToleranceMs)
    return auditFailLocked(r, r->nextNamed, info->startMs, std::nullopt);
  if (r->audioMode == AudioSource::Silence && s < r->reqSeg) {
    // Silence runs start at the requested segment: a file before it is dropped.
    ::unlink(path.c_str());
    // Just the file counter moves; head stays at the requested segment, which is still to come.
    ++r->nextNamed;
    return true;
  }
  if (expectsAudio(*r) && info->AudioStarved()) return audioAbsentLocked(r, s);
  // Renaming comes after the audio check, so a starved file doesn't take a slot.
  if (s != r->nextNamed && std::rename(path.c_str(), SegPath(s).c_str()) != 0)
    return auditFailLocked(r, s, info->startMs, base::PathError("rename", path, errno));
  // The first placed file fixes where the run really begins. With request 40 and s = 38, startSeg
  // becomes 38 and head 39, which also raises the file-number bound by 2.
  if (!r->landed) {
    r->landed = true;
    r->startSeg = s;
    r->head = s + 1;
  } else {
    // Later files should follow on from head. If head is 41 and a file belongs at 43, head becomes
    // 44, and a request for the skipped 41 or 42 finds no file below head and restarts as a
    // "hole". Just the first jump of a run is logged.
    if (s != r->head) {
      if (r->slotJumps == 0)
        m_.Log().Info("copy run slot jump — tfdt overrides numbering",
                      {{"session", ID}, {"named", r->nextNamed}, {"expected", r->head}, {"true", s}});
      ++r->slotJumps;
    }
    r->startSeg = std::min(r->startSeg, s);
    r->head = std::max(r->head, s + 1);
  }
  ++r->nextNamed;
  return true;
}

void Session::probeProducedLocked(EncodeRun& r) {
  // Counts raw files beyond nextNamed without opening them, so throttling sees what ffmpeg has
  // written even while finalising lags behind.
  r.producedNamed = std::max(r.producedNamed, r.nextNamed);
  for (int i = 0; i < kProbePerPass && r.producedNamed < namedBound(r) && fileExists(SegPath(r.producedNamed)); ++i)
    ++r.producedNamed;
}

// ---- Throttling ----

void Session::evalThrottleLocked(EncodeRun& r) {
  if (r.done || r.pgid <= 0) return;
  int64_t t = m_.Prefs().Get(base::Context(), prefs::kTranscodeThrottleSeconds);
  // The playhead is the start of the segment last requested, so this can be negative after a seek
  // forward.
  int64_t ahead = producedEndMs(r) - SegStartMs(lastReq_);
  // Two thresholds keep ffmpeg from being stopped and continued at short intervals: with a setting
  // of 60, it pauses at 60 s ahead and resumes below 30 s.
  if (!r.throttled && ahead >= t * 1000) {
    // State changes just when the signal was sent; otherwise the next pass tries again.
    if (!r.cmd.Signal(SIGSTOP)) return;
    r.throttled = true;
    state_ = "throttled";
    m_.Log().Debug(fmt::format("Transcoder: throttling session {} — {}s ahead of the playhead (produced {}, head {})",
                               ID, ahead / 1000, r.Produced(), r.head));
  } else if (r.throttled && ahead < t * 500) {
    resumeLocked(r);
  }
}

void Session::resumeLocked(EncodeRun& r) {
  if (!r.throttled) return;
  if (!r.cmd.Signal(SIGCONT)) return;
  r.throttled = false;
  state_ = "encoding";
  m_.Log().Debug(fmt::format("Transcoder: resuming session {}", ID));
}

// ---- Copy-mode grid mismatches ----

bool Session::auditFailLocked(const std::shared_ptr<EncodeRun>& r, int seg, int64_t foundMs,
                              const std::optional<base::Error>& err) {
  // The flag belongs to the session, so one mismatch earns a single restart and a second one, even
  // in a later run, ends the session.
  if (auditRespawned_) {
    degradeGridLocked(seg, foundMs, err);
    return false;
  }
  auditRespawned_ = true;
  m_.Log().Warn("copy-mode grid mismatch — respawning run once to corroborate", {{"session", ID},
                                                                                 {"path", Dec.Path},
                                                                                 {"seg", seg},
                                                                                 {"wantMs", Grid->StartMs(seg)},
                                                                                 {"gotMs", foundMs},
                                                                                 {"err", err ? err->Message() : ""}});
  // The new run takes up at the first segment not yet placed.
  int at = r->head;
  killRunLocked(r);
  if (auto started = spawnLocked(at); !started) {
    state_ = "error";
    // failed_ stays unset here: a later wait finds no run and tries to spawn again.
    errDetail_ = started.error().Message();
  }
  return false;
}

// Ends the session, whatever the name and log text say: failLocked stores the error and kills the
// run, and waiters get that error at their next look.
void Session::degradeGridLocked(int seg, int64_t foundMs, const std::optional<base::Error>& err) {
  if (gridUnreliable_) return;
  gridUnreliable_ = true;
  m_.Log().Warn("copy-mode grid mismatch corroborated — degrading session to uniform grid",
                {{"session", ID},
                 {"path", Dec.Path},
                 {"seg", seg},
                 {"wantMs", Grid->StartMs(seg)},
                 {"gotMs", foundMs},
                 {"err", err ? err->Message() : ""}});
  // The file can never be placed: the player would wait for it forever.
  failLocked("grid_unreliable",
             fmt::format("copy-mode segment {} starts at {}ms, off the source's keyframe grid ({}ms)", seg, foundMs,
                         Grid->StartMs(seg)));
}

// ---- Missing source audio ----

bool Session::audioAbsentLocked(const std::shared_ptr<EncodeRun>& r, int seg) {
  // At least 1, because 0 in audioEndMs_ stands for an unknown end; audio missing from segment 0
  // on is stored as 1.
  int64_t at = std::max<int64_t>(1, SegStartMs(seg));
  // The known end just moves earlier. It must be set before the restart below, since spawnLocked
  // chooses silence by comparing the segment's start with it.
  if (audioEndMs_ == 0 || audioEndMs_ > at) {
    audioEndMs_ = at;
    // Exact when this run already got past earlier segments, so the audio stopped right here. A
    // run starved at its first segment proves just that the audio ended somewhere before.
    audioEndExact_ = seg > r->startSeg && (r->landed || (!Grid && seg > r->reqSeg));
  }
  std::string detail = fmt::format("audio track ends at {} ({:.1f} s of {:.1f} s)", fmtClock(audioEndMs_),
                                   double(audioEndMs_) / 1000, double(Dec.DurationMs) / 1000);
  // Copied audio can't be replaced with generated silence, so such plans go straight to failure.
  if (Dec.Plan->AudioCodec != "copy" && audioRespawns_ < kMaxSilenceRespawns) {
    ++audioRespawns_;
    // A copy-mode run may land before the request: with request 40 and a starved segment 38, the
    // silent run still starts at 40.
    int at2 = std::max(seg, r->reqSeg);
    m_.Log().Warn("source audio ends — respawning with silence",
                  {{"session", ID}, {"path", Dec.Path}, {"seg", seg}, {"startSeg", at2}, {"audioEndMs", audioEndMs_}});
    killRunLocked(r);
    if (auto started = spawnLocked(at2); !started) failLocked("spawn_failed", started.error().Message());
    return false;
  }
  failLocked("audio_unavailable", detail + "; no silence fallback");
  return false;
}

// ---- Pruning ----

void Session::pruneLocked(SteadyClock::time_point now) {
  int64_t p = m_.Prefs().Get(base::Context(), prefs::kTranscodePruneSeconds);
  // A setting of zero or less turns pruning off; a default lastPrune_ means none has run yet.
  if (p <= 0 || (lastPrune_ != SteadyClock::time_point{} && now - lastPrune_ < kPruneEvery)) return;
  lastPrune_ = now;
  // With the playhead at 600 s, a setting of 120 and 6 s segments, the cutoff is 480000 ms and cut
  // is 80, so segments 0 to 79 go.
  int64_t cutoff = SegStartMs(lastReq_) - p * 1000;
  if (cutoff < 1) return;
  int cut = Grid ? Grid->IndexForMs(cutoff) : int(cutoff / (int64_t(SegDur) * 1000));
  // Files from nextNamed on are still unfinalised; removing one would leave the monitor waiting
  // for a name that doesn't come back.
  if (run_) cut = std::min(cut, run_->nextNamed);
  if (cut < 1) return;
  removeSegmentsLocked([cut](int k) { return k < cut; });
}

// ---- Waiting ----

base::Result<std::string> Session::InitPath(const base::Context& ctx, const ClientGoneFn& gone) {
  Touch();
  auto deadline = SteadyClock::now() + m_.InitWait;
  std::string path = OutDir() + "/init.mp4";
  while (!initComplete(path))
    if (auto err = waitTick(ctx, gone, deadline)) return std::unexpected(*err);
  return path;
}

base::Result<std::string> Session::WaitSegment(const base::Context& ctx, int n, const ClientGoneFn& gone) {
  if (n < 0 || n >= SegCount) return base::Fail(ErrSegmentOutOfRange);
  // Touch locks mu_ itself, so it has to come before the lock below.
  Touch();
  auto began = SteadyClock::now();
  auto deadline = began + kSegmentWait;
  std::unique_lock lock(mu_);
  // Throttling and pruning measure from this position, so it is set before either is consulted.
  lastReq_ = n;
  // With 50 produced, a request for segment 49 or later continues the process at once instead of
  // at the monitor's next pass.
  if (run_ && run_->throttled && n >= run_->Produced() - 1) resumeLocked(*run_);
  pruneLocked(SteadyClock::now());
  while (true) {
    if (stopped_) return base::Fail(ErrSessionStopped);
    if (failed_) return std::unexpected(*failed_);
    std::shared_ptr<EncodeRun> r = run_;
    // Finalises here and now, so a ready file needn't wait for the monitor. The run is read again
    // afterwards because finalising may have replaced it.
    if (r && n >= r->head) {
      advanceHeadLocked(r);
      if (failed_) return std::unexpected(*failed_);
      r = run_;
    }
    std::string path = SegPath(n);
    bool wait = false;
    if (fileExists(path)) {
      // A file is handed over if no run is active, if it lies before the run's start or head, or
      // if a uniform run has no source audio to check. Any other file may yet be renamed or
      // rejected, so the request waits for head to pass it.
      if (!r || (!Grid && !expectsAudio(*r)) || n < r->startSeg || n < r->head) {
        ++served_;
        return path;
      }
      wait = true;
    } else if (r) {
      std::optional<std::string_view> reason;
      // Fails at once instead of letting the client wait for a dead encoder.
      if (r->done && r->err && !r->killed) return base::Fail("encoder failed: " + errDetail_);
      // Reasons why the current run won't deliver n, or not soon. With output up to 60 s, a
      // segment starting at 96 s restarts ffmpeg there, while one at 84 s is waited for.
      if (r->done) reason = "after_eof";
      else if (n < r->startSeg) reason = "below_start";
      else if (n < r->head) reason = "hole";
      else if (SegStartMs(n) - producedEndMs(*r) > kFarSeekMs) reason = "far_seek";
      if (reason) {
        if (auto started = respawnLocked(r, n, *reason); !started) return std::unexpected(started.error());
      } else {
        wait = true;
      }
    } else {
      if (auto started = spawnLocked(n); !started) return std::unexpected(started.error());
    }
    if (!wait) continue;
    // The monitor and the reaper need mu_ to make progress, so it is released for the wait, and
    // the loop then judges everything afresh. The deadline isn't extended by a restart.
    lock.unlock();
    auto err = waitTick(ctx, gone, deadline);
    lock.lock();
    if (!err) continue;
    // Running out of time isn't a failure of the session: the run goes on and the client may ask
    // again.
    if (err->Is(ErrSegmentWaitTimedOut)) {
      logWait("pending", n, SteadyClock::now() - began);
      return base::Fail(ErrSegmentPending);
    }
    logWait("client_cancelled", n, SteadyClock::now() - began);
    return std::unexpected(*err);
  }
}

base::Result<void> Session::respawnLocked(const std::shared_ptr<EncodeRun>& r, int n, std::string_view reason) {
  ++respawns_;
  m_.Log().Debug(
      fmt::format("Transcoder: respawning session {} at segment {} ({}) — {}", ID, n, reason, runStateLocked()));
  killRunLocked(r);
  return spawnLocked(n);
}

std::string Session::runStateLocked() const {
  std::string s = fmt::format("playhead {}, audio {}", lastReq_, String(audioMode_));
  if (!run_) return s + ", no run";
  s += fmt::format(", run {}..{}, produced {}", run_->startSeg, run_->head, run_->Produced());
  if (run_->throttled) s += ", throttled";
  if (run_->done) s += ", run done";
  return s;
}

// Needs mu_ held, though its name doesn't say so, because runStateLocked reads the run.
void Session::logWait(std::string_view reason, int n, SteadyClock::duration elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (reason == "pending")
    m_.Log().Debug(
        fmt::format("Transcoder: segment {} of session {} still pending after {}ms — {}", n, ID, ms, runStateLocked()));
  else
    m_.Log().Debug(
        fmt::format("Transcoder: the wait for segment {} of session {} was cancelled by the client after {}ms — {}", n,
                    ID, ms, runStateLocked()));
}

}  // namespace orvo::transcode
