// The session engine: starting an ffmpeg run, handling its exit (with the demotion of hardware
// plans), killing it, stopping and failing the session, and removing segment files.
#include "transcode/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "base/files.h"
#include "base/guarded.h"
#include "base/text.h"
#include "logmask/mask.h"
#include "toolrun/runner.h"
#include "transcode/errors.h"
#include "transcode/manager.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Starts, watches and ends the ffmpeg process behind a session. spawnLocked clears stale files,
// builds the arguments, launches the process, makes it the current run and gives it a reaper and a
// monitor task. The reaper waits without mu_, then takes it to decide whether the exit still
// matters, whether a failed hardware run is retried on a lower tier, or whether the session is in
// error. Killing detaches the run from run_ first, so its tasks find themselves out of date and
// leave the session alone. Stopping must let go of mu_ before joining those tasks, as they need it
// to finish.
constexpr auto kStderrDrainLimit = 3000ms;
// Twenty steps of 50 ms: a kill waits up to about one second for the process group to vanish, with
// mu_ held.
constexpr int kKillWaitSteps = 20;
constexpr auto kKillWaitStep = 50ms;

int segDurOf(const StoredDecision& d) {
  int s = d.Plan ? d.Plan->SegmentSeconds : 0;
  // A missing plan or a length below one second falls back to 6, which also keeps the divisions by
  // this value from hitting zero.
  return s < 1 ? 6 : s;
}

int segCountOf(const StoredDecision& d, const SegmentGrid* grid, int segDur) {
  if (grid) return grid->Count();
  if (d.DurationMs < 1) return 1;
  int64_t segMs = int64_t(segDur) * 1000;
  // Rounds up so that a short tail gets its own segment: 61000 ms at 6 s gives 66999 / 6000 = 11.
  // An unknown duration counts as one segment.
  return int(std::max<int64_t>(1, (d.DurationMs + segMs - 1) / segMs));
}

std::string durationText(SteadyClock::duration d, std::chrono::nanoseconds unit) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Integer division cuts to whole units: 12.9 s with a unit of 1 s is shown as 12 s.
  return base::FormatDuration(ns / unit * unit);
}

// A run's arguments as the job log shows them: the source named by its real path.
std::vector<std::string> loggedArgs(ArgSpec spec, const SessionInputs& in) {
  // The running command names the source by its tool path, which says little in a log; spec is a
  // copy, so the real arguments stay untouched.
  spec.Input = in.Source->RealPath();
  return BuildArgs(spec);
}

}  // namespace

// Members are initialised in the header's order, which matters here: SegDur and SegCount read the
// already moved-in Dec, and SegCount looks at setup.Grid before Grid's initialiser takes it.
// Reordering the declarations would break this.
Session::Session(Manager& m, SessionSetup setup)
    : ID(std::move(setup.ID)),
      Dec(std::move(setup.Dec)),
      Dir(std::move(setup.Dir)),
      SegDur(segDurOf(Dec)),
      SegCount(segCountOf(Dec, setup.Grid.get(), SegDur)),
      StartedAt(m.Now()),
      Grid(std::move(setup.Grid)),
      cueKey(std::move(setup.cueKey)),
      Inputs(std::move(setup.Inputs)),
      m_(m),
      lastAccess_(StartedAt),
      hw_(setup.HW),
      startTier_(setup.HW ? setup.HW->Tier() : "") {
  // An end already known from the plan is exact, so runs past it start with silence without first
  // failing on missing audio.
  if (Dec.Plan && Dec.Plan->AudioEndMs > 0) {
    audioEndMs_ = Dec.Plan->AudioEndMs;
    audioEndExact_ = true;
  }
}

Session::~Session() {
  Stop("shutdown", "");
  // Stop returns early for a session already stopped or abandoned, so joining is repeated here;
  // destroying a thread that is still joinable would terminate the program.
  joinTasks();
}

// ---- Accessors ----

void Session::Touch() {
  TimePoint now = m_.Now();
  std::lock_guard lock(mu_);
  lastAccess_ = now;
}

std::string Session::ErrDetail() const {
  std::lock_guard lock(mu_);
  return errDetail_;
}

TimePoint Session::LastAccess() const {
  std::lock_guard lock(mu_);
  return lastAccess_;
}

bool Session::IsStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int64_t Session::StartMs() const {
  std::lock_guard lock(mu_);
  return startMs_;
}

bool Session::Encoding() const {
  std::lock_guard lock(mu_);
  return !stopped_ && run_ && !run_->done && !run_->throttled && !run_->killed;
}

std::string Session::OutDir() const { return Dir + "/v0"; }
std::string Session::BurntSubtitlePath() const { return BurntSubtitleCopy(OutDir()); }
std::string Session::SegPath(int n) const { return OutDir() + "/seg-" + std::to_string(n) + ".m4s"; }

int64_t Session::SegStartMs(int n) const {
  if (Grid) return Grid->StartMs(n);
  // Widened before multiplying, so long sources don't overflow int.
  return int64_t(n) * SegDur * 1000;
}

int64_t Session::producedEndMs(const EncodeRun& r) const {
  int p = r.Produced();
  // One past the last segment has no start of its own, and the last segment is often shorter than
  // the rest, so the source's duration stands in.
  return p < SegCount ? SegStartMs(p) : Dec.DurationMs;
}

bool Session::expectsAudio(const EncodeRun& r) const {
  // False for a silent run, which keeps it from being judged starved and restarted again.
  return Dec.Plan->AudioStreamIndex >= 0 && r.audioMode == AudioSource::Source;
}

AudioSource Session::audioModeFor(int n) const {
  const decision::Plan& p = *Dec.Plan;
  // The 500 ms margin avoids a source run with hardly any sound left: with the audio ending at
  // 61200 ms, a segment starting at 60800 already gets silence, as 60800 >= 60700.
  if (p.AudioStreamIndex >= 0 && p.AudioCodec != "copy" && audioEndMs_ > 0 && SegStartMs(n) >= audioEndMs_ - 500)
    return AudioSource::Silence;
  return AudioSource::Source;
}

Info Session::Snapshot() const {
  std::lock_guard lock(mu_);
  Info i;
  i.ID = ID;
  i.ItemID = Dec.ItemID;
  i.UserID = Dec.UserID;
  i.State = state_;
  i.Video = Dec.Verdict.Video;
  i.Audio = Dec.Verdict.Audio;
  i.Subtitle = Dec.Verdict.Subtitle;
  i.SegCount = SegCount;
  i.StartedAt = StartedAt;
  i.LastAccess = lastAccess_;
  i.ErrDetail = errDetail_;
  i.ErrReason = errReason_;
  i.AudioMode = std::string(String(audioMode_));
  i.AudioPadded = audioPadded_;
  i.AudioEndMs = audioEndMs_;
  i.SwFallback = swFallback_;
  i.Reasons = Dec.Verdict.Reasons;
  if (const auto& p = Dec.Plan) {
    // A target width of 0 means no scaling. The height follows the same test on the width, so both
    // values come from the same pair.
    i.Width = p->TargetWidth ? p->TargetWidth : p->SourceWidth;
    i.Height = p->TargetWidth ? p->TargetHeight : p->SourceHeight;
    i.BitrateKbps = p->TargetBitrateKbps;
    i.TargetVideoCodec = p->VideoCodec;
    i.TargetAudioCodec = p->AudioCodec;
    i.TargetAudioChannels = p->AudioChannels;
    i.TargetVideoBitrateKbps = p->VideoCodec == "copy" ? 0 : p->TargetBitrateKbps;
    i.TargetAudioBitrateKbps = p->AudioCodec == "copy" ? 0 : p->AudioBitrateKbps;
    i.AudioStreamIndex = p->AudioStreamIndex;
    i.SourceWidth = p->SourceWidth;
    i.SourceHeight = p->SourceHeight;
    i.SourceBitrateKbps = p->SourceBitrateKbps;
    i.SourceVideoRange = p->SourceVideoRange;
    i.OutputRange = p->OutputRange;
    i.DoViSignal = p->DoViSignal;
    i.StripDoVi = p->StripDoVi;
  }
  if (run_) {
    i.Throttled = run_->throttled;
    i.ProgressSeg = run_->head;
    // Capped because files are counted by ffmpeg's numbering and may run past the segment count.
    i.ProducedSeg = std::min(run_->Produced(), SegCount);
    // Negative when the player asked for a segment beyond what has been produced.
    i.AheadSec = int((producedEndMs(*run_) - SegStartMs(lastReq_)) / 1000);
    if (run_->hw) {
      i.HW = true;
      i.HWTier = run_->hw->Tier();
      i.HWDevice = run_->hw->Device ? run_->hw->Device->Label : "";
    }
  }
  return i;
}

base::Result<void> Session::MakeDirs() const {
  // A live segment is its viewer's alone: no other local account reads it.
  if (auto made = base::MakeDirs(OutDir(), base::PrivateDirMode); !made) return made;
  // Dir exists by now as the parent of the output folder, so the marker can be created in it.
  std::string marker = Dir + "/" + std::string(SessionMarker);
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, base::PrivateFileMode);
  if (fd < 0) return base::Fail(base::PathError("create", marker, errno));
  ::close(fd);
  return {};
}

base::Result<void> Session::Start(int n) {
  std::lock_guard lock(mu_);
  lastReq_ = n;
  // Written here alone, so StartMs keeps the first position through later seeks and restarts.
  startMs_ = SegStartMs(n);
  return spawnLocked(n);
}

// ---- Tasks ----

void Session::startTask(std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Tasks of earlier runs that have ended are joined here, so a long session holds few.
  std::erase_if(tasks_, [](Task& t) {
    // Joins just tasks whose body has returned. An unfinished one may be blocked on mu_, which the
    // caller holds, or may be the very task calling this, as when the reaper spawns the next run;
    // joining either would deadlock.
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back({std::thread([this, body = std::move(body), finished] {
                      base::RunTask(m_.Log(), "Transcode session " + ID, body);
                      finished->store(true);
                    }),
                    finished});
}

void Session::joinTasks() {
  // The list is swapped out so that the joins run without tasksMu_; a task on its way out could
  // otherwise block in startTask on that mutex.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

// ---- Starting a run ----

base::Result<void> Session::spawnLocked(int n) {
  if (stopped_) return base::Fail(ErrSessionStopped);
  if (failed_) return std::unexpected(*failed_);
  // A file is only ever handed over as a checked descriptor, never by its name.
  if (!Inputs.Source)
    return base::Fail(base::Error("session " + ID + " has no source file", &base::ErrLibraryFileMissing));
  const decision::Plan& plan = *Dec.Plan;
  base::Context bg;
  const prefs::Reader& prefs = m_.Prefs();
  auto [preset, crf] = qualityPreset(prefs.Get(bg, prefs::kTranscodeQuality));
  bool verbose = prefs.Get(bg, prefs::kTranscodeVerboseLogs);

  // Leftovers of an earlier run from n on would look like fresh output to the monitor, which goes
  // by file names. Segments before n stay servable.
  if (gridUnreliable_) removeSegmentsLocked([](int) { return true; });
  else purgeSegmentsFromLocked(n);

  std::string toneMapper = m_.SwToneMap();
  // Told once per session, since each seek may come through here again. Hardware plans with
  // filters are exempt.
  if (plan.ToneMap && plan.ToneMapAlgorithm == "bt2390" && toneMapper != "tonemapx" && !bt2390Warned_ &&
      !(hw_ && hw_->Filters)) {
    bt2390Warned_ = true;
    m_.Log().Info(
        "BT.2390 tone mapping needs the tonemapx filter of a custom ffmpeg build of another media server — using hable",
        {{"session", ID}});
  }

  ArgSpec spec;
  spec.Input = Inputs.Source->ToolPath();
  spec.StartMs = SegStartMs(n);
  spec.DurationMs = Dec.DurationMs;
  spec.Plan = plan;
  spec.OutDir = OutDir();
  spec.StartSeg = n;
  spec.Grid = Grid.get();
  spec.Preset = preset;
  spec.CRF = crf;
  spec.HW = hw_;
  spec.ToneMapper = toneMapper;
  spec.Verbose = verbose;
  // Chosen anew for each run from n and the known audio end, so seeking back before the end brings
  // the source audio back.
  spec.Audio = audioModeFor(n);
  spec.DoViBSF = m_.DoViStripFilter(plan.SourceVideoCodec);
  spec.HDR10PlusBSF = m_.Hdr10PlusStripFilter(plan.SourceVideoCodec);
  std::vector<std::string> args = BuildArgs(spec);

  auto sink = std::make_shared<StderrSink>(m_.Log(), ID, verbose, Inputs.ToolInputs());
  toolrun::Pipe errPipe;
  // Starts out as a success, so a pipe that can't be opened and a failed spawn share the error
  // exit below.
  base::Result<toolrun::Child> child = toolrun::Child();
  if (auto opened = errPipe.Open(); !opened) child = std::unexpected(opened.error());
  if (child) {
    toolrun::SpawnSpec ss;
    ss.argv.push_back(m_.Ffmpeg());
    ss.argv.insert(ss.argv.end(), args.begin(), args.end());
    ss.env = toolrun::ServerEnvWith("CUDA_DEVICE_ORDER=PCI_BUS_ID");
    ss.stderrFd = errPipe.writeFd;
    // The child leads its own group, so its pid serves as the group id when the kill checks for
    // remaining processes.
    ss.newProcessGroup = true;
    // The input path refers to this open descriptor, so the child has to inherit it.
    ss.inheritFds = {Inputs.Source->Fd()};
    child = m_.Spawner().Spawn(ss);
  }
  // The parent's copy of the write end must go, or the reader would not see end of file when
  // ffmpeg exits.
  errPipe.CloseWrite();
  if (!child) {
    m_.Log().Warn(fmt::format("Jobs: starting ffmpeg for session {} failed: {}", ID, child.error().Message()));
    return std::unexpected(child.error());
  }
  pid_t pid = child->Pid();
  m_.Log().Debug(fmt::format("Jobs: running ffmpeg for session {} from segment {} with pid {} (tier {}, audio {}): {}",
                             ID, n, pid, hw_ ? hw_->Tier() : "", String(spec.Audio),
                             logmask::Command(m_.Ffmpeg(), loggedArgs(spec, Inputs))));

  auto r = std::make_shared<EncodeRun>();
  r->started = SteadyClock::now();
  r->cmd = std::move(*child);
  r->pgid = pid;
  // All counters start at n. In copy mode the first placed file may move startSeg and head, while
  // reqSeg keeps the base of ffmpeg's numbering.
  r->startSeg = r->head = r->reqSeg = r->nextNamed = r->producedNamed = n;
  r->audioMode = spec.Audio;
  r->hw = hw_;
  r->stderrSink = sink;
  run_ = r;
  state_ = "encoding";
  audioMode_ = r->audioMode;

  // Announced once per session, at the first silent run. The end is included just when it is
  // exact, not when it is an upper bound.
  if (r->audioMode == AudioSource::Silence && !audioPadded_) {
    audioPadded_ = true;
    boost::json::object extra{{"fromSeg", n}};
    if (audioEndExact_) extra["audioEndMs"] = audioEndMs_;
    m_.Publish(ID, Dec, "audio_padded", extra);
  }

  int fd = errPipe.readFd;
  // Clearing the field keeps errPipe from closing a descriptor that now belongs to the task.
  errPipe.readFd = -1;  // the reaper owns it now
  startTask([this, r, fd] { reapRun(r, fd); });
  startTask([this, r] { monitorRun(r); });
  return {};
}

// ---- Reaping a run ----

void Session::reapRun(const std::shared_ptr<EncodeRun>& r, int stderrFd) {
  toolrun::PipeSink pipes[] = {{stderrFd, [&r](std::string_view chunk) { r->stderrSink->Write(chunk); }}};
  toolrun::Supervised s = toolrun::Supervise(base::Context(), r->cmd, pipes, kStderrDrainLimit);
  ::close(stderrFd);
  std::lock_guard lock(mu_);
  reapLocked(r, s.status);
}

void Session::reapLocked(const std::shared_ptr<EncodeRun>& r, const toolrun::ExitStatus& status) {
  // Recorded even for a run that is no longer current. The check after it then drops exits that
  // were asked for, so a kill isn't reported as a crash.
  r->done = true;
  if (!status.Ok()) r->err = base::Error(status.Text());
  if (r != run_ || stopped_ || r->killed) return;
  auto ran = durationText(SteadyClock::now() - r->started, 1ms);

  if (status.Ok()) {
    m_.Log().Debug(fmt::format("Jobs: ffmpeg pid {} (session {}) exited 0 after {} — {} segments produced", r->pgid, ID,
                               ran, r->Produced() - r->startSeg));
  } else {
    // Nothing finalised means the hardware plan itself probably doesn't work. Each retry goes one
    // step down, and its own reaper may demote again, until hw_ is empty and the run is software;
    // a run without hardware skips this, which ends the chain.
    if (r->hw && r->head == r->startSeg) {
      HWPlan old = *r->hw;
      hw_ = old.Demoted();
      ++demotions_;
      if (!hw_) swFallback_ = true;
      m_.Log().Warn(fmt::format("Transcoder: hardware run ({}) for session {} died without output — demoting to {}: {}",
                                old.Tier(), ID, tierOrSoftware(hw_), r->stderrSink->LastLine()));
      // If the replacement can't start, control falls through and the original crash is reported.
      // run_ then still holds the dead run, whose error ends the waits.
      if (spawnLocked(r->startSeg)) return;
    }
    state_ = "error";
    errDetail_ = r->stderrSink->LastLine();
    m_.Log().Warn(fmt::format("Jobs: ffmpeg pid {} (session {}) crashed after {}: {} — {}", r->pgid, ID, ran,
                              r->err->Message(), errDetail_));
    m_.Publish(ID, Dec, "error", {{"detail", errDetail_}});
    return;
  }

  // A clean exit doesn't prove that the audio reached the end, so head isn't moved forward here;
  // the monitor still checks the remaining files.
  if (expectsAudio(*r)) {
    // Remembers that no audio exists from the requested segment on. The next wait for a missing
    // file restarts as "after_eof", and spawnLocked then picks silence if the audio is encoded.
    if (r->stderrSink->Contains("No filtered frames for output stream")) {
      int64_t at = std::max<int64_t>(1, SegStartMs(r->reqSeg));
      if (audioEndMs_ == 0 || audioEndMs_ > at) audioEndMs_ = at;
      m_.Log().Warn(
          fmt::format("Transcoder: ffmpeg decoded no audio frames for session {} — the source audio ends before "
                      "segment {} (at {}ms): '{}'",
                      ID, r->reqSeg, audioEndMs_, Dec.Path));
    }
    return;
  }
  // Without a grid and without audio to check, nothing is left to verify. Setting both file
  // counters to the bound makes Produced() equal SegCount and gives the monitor nothing more to
  // take. Grid runs are left out, as their files still need placing.
  if (!Grid) {
    // The run reached the end of the source: every remaining segment counts as produced.
    r->head = SegCount;
    r->nextNamed = r->producedNamed = SegCount + r->reqSeg - r->startSeg;
  }
}

// ---- Killing, stopping, failing ----

void Session::killRunLocked(std::shared_ptr<EncodeRun> r) {
  if (!r) return;
  r->killed = true;
  // Continued first: apart from SIGKILL, a signal stays pending while a process is stopped, so a
  // paused ffmpeg might not react.
  if (r->throttled) {
    r->cmd.Signal(SIGCONT);
    r->throttled = false;
  }
  if (r->pgid > 0) r->cmd.Kill();
  if (run_ == r) run_.reset();
  // A new run must never write into the folder while the old one still does.
  for (int i = 0; i < kKillWaitSteps && r->pgid > 0 && ::kill(-r->pgid, 0) == 0; ++i)
    std::this_thread::sleep_for(kKillWaitStep);
  // Copy-mode files not yet placed carry ffmpeg's numbers and could pass for real segments. With
  // startSeg 38, head 41 and nextNamed 43, everything from 41 on goes and 38 to 40 stay servable.
  if (Grid) purgeSegmentsFromLocked(std::max(r->startSeg, std::min(r->nextNamed, r->head)));
}

// Joins the run's tasks at the end, so it must not be called from one of them or with mu_ held.
void Session::Stop(std::string_view reason, std::string_view message) {
  int produced = 0, served = 0, respawns = 0, demotions = 0;
  std::string endTier;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    state_ = "stopped";
    stopMessage_ = message;
    // Read before the kill, which clears run_.
    if (run_) produced = run_->Produced() - run_->startSeg;
    served = served_;
    respawns = respawns_;
    demotions = demotions_;
    endTier = tierOrSoftware(hw_);
    killRunLocked(run_);
  }
  std::error_code ec;
  // Comes after the kill, so the process isn't writing into the folder being removed; errors are
  // ignored.
  std::filesystem::remove_all(Dir, ec);
  boost::json::object extra{{"reason", reason}};
  if (!message.empty()) extra["message"] = message;
  m_.Publish(ID, Dec, "stopped", extra);
  auto age = durationText(m_.Now() - StartedAt, 1s);
  // A session that started without hardware started in software, as the current plan names it.
  const std::string startTier = startTier_.empty() ? "software" : startTier_;
  m_.Log().Info(
      fmt::format("Transcoder: session {} stopped ({}) after {} — '{}' for user {}: {} segments served, {} produced by "
                  "the last run, "
                  "hw {}→{}, {} demotions, {} respawns",
                  ID, reason, age, Dec.Title, Dec.UserID, served, produced, startTier, endTier, demotions, respawns));
  // The run's tasks end at their next pass once the run is killed and the session stopped.
  joinTasks();
}

void Session::Abandon() {
  {
    std::lock_guard lock(mu_);
    // Also turns the destructor's Stop into a no-op, so no "stopped" event is published for this
    // session.
    stopped_ = true;
    state_ = "stopped";
  }
  std::error_code ec;
  std::filesystem::remove_all(Dir, ec);
}

void Session::failLocked(std::string_view reason, std::string_view detail) {
  // The first failure wins: later ones neither change the stored reason nor publish again.
  if (failed_) return;
  state_ = "error";
  errReason_ = reason;
  errDetail_ = detail;
  // Missing audio gets its own error value so that callers can tell it from the rest. Once failed_
  // is set, spawnLocked refuses further runs.
  failed_ = reason == "audio_unavailable" ? base::Error::Of(ErrAudioUnavailable)
                                          : base::Error(fmt::format("{}: {}", reason, detail));
  killRunLocked(run_);
  m_.Log().Warn(fmt::format("Transcoder: session {} failed ({}): {} — '{}'", ID, reason, detail, Dec.Path));
  m_.Publish(ID, Dec, "error", {{"detail", detail}, {"reason", reason}});
}

void Session::removeSegmentsLocked(const std::function<bool(int)>& test) const {
  std::string dir = OutDir();
  DIR* d = ::opendir(dir.c_str());
  // A folder that can't be opened counts as having nothing to remove.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("seg-")) continue;
    std::string_view num = name.substr(4);
    // Cut at the first dot, so "seg-12.m4s" and a name with a further suffix both count as segment
    // 12. The init file lacks the prefix and survives.
    num = num.substr(0, num.find('.'));
    auto k = base::ParseDecimal(num);
    // The range is checked before narrowing to int, so an oversized number can't wrap round to a
    // segment that test would match.
    if (k && *k >= INT32_MIN && *k <= INT32_MAX && test(int(*k))) ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

}  // namespace orvo::transcode
