/*
 * Queues analysis jobs in two bands and runs them one at a time on the thread that calls Run.
 * Parts are planned into jobs, duplicates are dropped by key, and the worker takes the on-add band
 * before the backlog, waiting while playback transcodes. RunBacklog blocks until its batch is
 * closed, so a path that drops or ends a batch's job must call Finish on the batch. The queues,
 * the keys, the running job and its progress are shared under mu_, which must be released before
 * heartbeat is called.
 */
#include "analysis/service.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <boost/json/value.hpp>
#include <chrono>

#include "analysis/detection.h"
#include "analysis/job.h"
#include "analysis/kinds.h"
#include "base/library_file.h"
#include "base/on_done.h"
#include "base/text.h"
#include "events/bus.h"
#include "events/names.h"
#include "store/analysis_store.h"

namespace orvo::analysis {

namespace {

using namespace std::chrono_literals;

// A day. It is subtracted from the current time to give the cutoff that RunBacklog hands to the
// store.
constexpr int64_t retryAfterMs = 24 * 3600 * 1000;
constexpr int failedAttemptBound = 5;
constexpr int64_t waitLogEveryMs = 5 * 60 * 1000;
constexpr std::size_t detailMax = 300;
// Record does not use the job's context, so it needs a limit of its own to keep a stuck store from
// holding the worker for good.
constexpr auto recordLimit = 5s;

std::string elapsedText(std::chrono::steady_clock::duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

}  // namespace

Service::Service(Deps d) : d_(std::move(d)), kept_(d_.Kept ? *d_.Kept : noneKept_) {
  // execute looks the kind up with at(), so a kind without an entry here would throw on the
  // worker.
  runners_ = {{KindChapters, &Service::runChapters},
              {KindIntro, &Service::runIntro},
              {KindCredits, &Service::runCredits},
              {KindPreviews, &Service::runPreviews}};
}

Service::~Service() = default;

int64_t Service::nowMs() const { return d_.Now ? d_.Now() : base::NowMs(); }

analyze::FPBackend Service::Backend() const {
  std::lock_guard lock(mu_);
  return backend_;
}

// Locks mu_ through Backend, so callers must not hold it. The text depends on the backend, so
// detection has to come first.
std::string Service::ParamsHash(std::string_view kind) const {
  return ParamsText(kind, analyze::BackendName(Backend()));
}

// Run and RunBacklog may both get here first. detectMu_ is held throughout, so the second caller
// waits for the result instead of probing again, while mu_ is taken just briefly and queuing is
// not held up by the tool. The outcome is final for this service, even when there is no ffmpeg
// path to probe.
void Service::ensureBackend(const base::Context& ctx) {
  std::lock_guard once(detectMu_);
  {
    std::lock_guard lock(mu_);
    if (detected_) return;
  }
  analyze::DetectedBackend found;
  if (!d_.FfmpegPath.empty() && d_.Tools) {
    found = analyze::DetectFingerprintBackend(*d_.Tools, toolrun::ToolContext(ctx, d_.Log), d_.FfmpegPath);
    if (found.backend == analyze::FPBackend::None) {
      d_.Log.Warn(
          "Analysis: no audio fingerprinting available — intro detection will be skipped (ffmpeg built "
          "without chromaprint, no fpcalc)");
    } else {
      d_.Log.Info(fmt::format("Analysis: ready — fingerprints via {}", analyze::BackendName(found.backend)));
    }
  }
  std::lock_guard lock(mu_);
  backend_ = found.backend;
  fpcalc_ = found.fpcalc;
  detected_ = true;
}

// ---- planning and queuing ----

std::vector<std::shared_ptr<Service::Job>> Service::planJobs(const std::vector<store::PartRef>& parts,
                                                             std::string_view kind, bool force) const {
  // Episodes of one season share a key for intros and credits, so they fold into a single job that
  // carries the first of them as its part.
  std::vector<std::shared_ptr<Job>> jobs;
  std::set<std::string> seen;
  for (const auto& p : parts) {
    // An episode without a season id, or with season index 0, is treated as standing alone: it
    // gets no intro job, and its credits job covers just itself.
    bool seasonEpisode = p.Episode && p.SeasonID > 0 && p.SeasonIdx > 0;
    if (kind == KindIntro && !seasonEpisode) continue;
    auto job = std::make_shared<Job>();
    job->kind = std::string(kind);
    job->part = p;
    job->force = force;
    if ((kind == KindIntro || kind == KindCredits) && seasonEpisode) {
      // Three episodes of season 7 all yield the key "season:7:" plus the kind. Setting season is
      // what makes runMarkers load the whole season.
      job->key = fmt::format("season:{}:{}", p.SeasonID, kind);
      job->season = p.SeasonID;
      job->title = seasonLabel(p.Title);
    } else {
      job->key = fmt::format("part:{}:{}", p.PartID, kind);
      job->title = p.Title;
    }
    if (seen.insert(job->key).second) jobs.push_back(std::move(job));
  }
  return jobs;
}

// A null batch means the on-add band. Returns how many jobs were newly queued; duplicates and
// promotions do not count.
int Service::enqueue(std::vector<std::shared_ptr<Job>> jobs, const std::shared_ptr<Batch>& batch) {
  if (jobs.empty()) return 0;
  std::vector<std::string> lines;
  int queued = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& job : jobs) {
      job->batch = batch;
      if (running_ && running_->key == job->key) {
        // The batch expects one Finish per planned job. A duplicate never runs for this batch, so
        // it is settled here, or RunBacklog would wait for it without end.
        if (batch) batch->Finish(nullptr);
        lines.push_back(fmt::format("Analysis: {} for '{}' is already running", job->kind, job->title));
        continue;
      }
      if (auto it = keys_.find(job->key); it != keys_.end()) {
        if (batch) {
          batch->Finish(nullptr);
          lines.push_back(fmt::format("Analysis: {} for '{}' is already queued", job->kind, job->title));
          continue;
        }
        // An on-add request that meets a waiting backlog job moves that job forward instead of
        // adding a second one. It keeps its batch, which still gets its Finish when the job ends,
        // and it is forced if either request was.
        std::shared_ptr<Job> waiting = it->second;
        if (waiting->batch && !waiting->promoted) {
          std::erase(backlog_, waiting);
          waiting->force = waiting->force || job->force;
          waiting->promoted = true;
          onAdd_.push_back(waiting);
          lines.push_back(
              fmt::format("Analysis: promoted queued {} for '{}' to the on-add band", job->kind, job->title));
        }
        continue;
      }
      keys_[job->key] = job;
      (batch ? backlog_ : onAdd_).push_back(job);
      lines.push_back(
          fmt::format("Analysis: queued {} for '{}' ({} band)", job->kind, job->title, batch ? "backlog" : "on-add"));
      ++queued;
    }
  }
  // The lines were gathered under the lock and are logged after it is released.
  for (const auto& line : lines) {
    if (line.find(" is already ") != std::string::npos) {
      d_.Log.Verbose(line);
    } else {
      d_.Log.Debug(line);
    }
  }
  wake_.Notify();
  heartbeat(true);
  return queued;
}

// Queues just the kinds whose mode includes on-add; without preferences nothing is queued.
int Service::OnMediaAdded(const base::Context& ctx, const std::vector<store::PartRef>& parts) {
  if (parts.empty() || !d_.Prefs) return 0;
  int queued = 0;
  for (std::string_view kind : AllKinds)
    if (d_.Prefs->Get(ctx, ModePref(kind)) == "scheduledAndOnAdd")
      queued += enqueue(planJobs(parts, kind, false), nullptr);
  return queued;
}

// Works on request, so the modes in the preferences are not consulted.
int Service::Enqueue(const std::vector<store::PartRef>& parts, const std::vector<std::string>& kinds, bool force) {
  int queued = 0;
  for (const auto& kind : kinds) queued += enqueue(planJobs(parts, kind, force), nullptr);
  return queued;
}

// Any mode other than "never" counts as enabled, but without preferences no kind is.
bool Service::KindEnabled(const base::Context& ctx, std::string_view kind) const {
  return d_.Prefs && d_.Prefs->Get(ctx, ModePref(kind)) != "never";
}

std::vector<std::string> Service::EnabledKinds(const base::Context& ctx) const {
  std::vector<std::string> kinds;
  for (std::string_view kind : AllKinds)
    if (KindEnabled(ctx, kind)) kinds.emplace_back(kind);
  return kinds;
}

std::pair<std::optional<JobInfo>, std::vector<JobInfo>> Service::Snapshot() const {
  auto info = [](const Job& j) { return JobInfo{j.key, j.kind, j.title, j.OnAdd(), j.part.PartID}; };
  std::lock_guard lock(mu_);
  std::optional<JobInfo> running;
  if (running_) running = info(*running_);
  std::vector<JobInfo> waiting;
  // The on-add band comes first, so the list is in the order in which next takes the jobs.
  for (const auto* band : {&onAdd_, &backlog_})
    for (const auto& j : *band) waiting.push_back(info(*j));
  return {running, waiting};
}

// ---- the worker ----

std::shared_ptr<Service::Job> Service::next() {
  std::lock_guard lock(mu_);
  std::shared_ptr<Job> job;
  if (!onAdd_.empty()) {
    job = onAdd_.front();
    onAdd_.pop_front();
  }
  // Backlog jobs whose batch has ended are dropped on the way, each settled with its batch, until
  // one is left that is still wanted.
  while (!job && !backlog_.empty()) {
    std::shared_ptr<Job> j = backlog_.front();
    backlog_.pop_front();
    if (j->batch && j->batch->ctx.Done()) {
      keys_.erase(j->key);
      j->batch->Finish(nullptr);
      continue;
    }
    job = std::move(j);
  }
  if (!job) return nullptr;
  // The key leaves keys_ and the job becomes running_ under one lock, so enqueue finds a duplicate
  // in one place or the other at any moment.
  keys_.erase(job->key);
  running_ = job;
  // Starts afresh, so that neither percent nor a waiting flag carries over from the job before.
  prog_ = ProgressState{.startedMs = nowMs()};
  return job;
}

// The context is checked only once the queue is empty. After a cancellation the remaining jobs
// still pass through execute, which skips their runners but settles them with their batches, so
// nobody is left waiting.
void Service::Run(const base::Context& ctx) {
  ensureBackend(ctx);
  for (;;) {
    if (auto job = next()) {
      execute(ctx, job);
      continue;
    }
    if (ctx.Done()) return;
    heartbeat(true);
    wake_.Wait(ctx, 1h);
  }
}

void Service::execute(const base::Context& worker, const std::shared_ptr<Job>& job) {
  // A context per job lets CancelAll and CancelLibrary stop this job while the worker goes on.
  base::Context jobCtx = worker.WithCancel();
  {
    std::lock_guard lock(mu_);
    runningCtx_ = jobCtx;
  }
  std::optional<base::OnDone> tie;
  // Ends the job when its batch's caller gives up, as the batch's context is not a parent of this
  // one.
  if (job->batch) tie.emplace(job->batch->ctx, [jobCtx] { jobCtx.Cancel(); });

  // Returns early on cancellation as well, which is why the context is checked again before the
  // runner starts.
  waitIdle(jobCtx);
  Outcome out;
  if (!jobCtx.Done()) {
    heartbeat(true);
    std::size_t queued = 0;
    {
      std::lock_guard lock(mu_);
      queued = onAdd_.size() + backlog_.size();
    }
    d_.Log.Debug(fmt::format("Analysis: starting {} for '{}' ({} queued)", job->kind, job->title, queued));
    auto start = std::chrono::steady_clock::now();
    auto result = (this->*runners_.at(job->kind))(toolrun::ToolContext(jobCtx, d_.Log), *job);
    std::string elapsed = elapsedText(std::chrono::steady_clock::now() - start);
    // An error without cancellation counts as one failure. Once the job is cancelled its result is
    // dropped, even if the runner returned one.
    if (!result && !jobCtx.Done()) {
      d_.Log.Warn(fmt::format("Analysis: {} of '{}' failed after {}: {}", job->kind, job->title, elapsed,
                              result.error().Message()));
      out.failed = 1;
    } else if (jobCtx.Done()) {
      d_.Log.Debug(fmt::format("Analysis: {} of '{}' cancelled after {}", job->kind, job->title, elapsed));
    } else {
      out = *result;
      std::string line = fmt::format("Analysis: finished {} of '{}' in {} — {} done, {} failed, {} skipped", job->kind,
                                     job->title, elapsed, out.done, out.failed, out.skipped);
      if (!out.detail.empty()) line += "; " + out.detail;
      d_.Log.Debug(line);
      finished(*job, out);
    }
  }
  // Read before the Cancel at the end of this method, which would make every job look cancelled.
  bool cancelled = jobCtx.Done();
  {
    std::lock_guard lock(mu_);
    running_.reset();
    runningCtx_.reset();
    // Wakes CancelLibrary, which waits for running_ to change.
    jobEnded_.notify_all();
  }
  // A null outcome tells the batch that the job ended without a result to add.
  if (job->batch) job->batch->Finish(cancelled ? nullptr : &out);
  tie.reset();
  jobCtx.Cancel();
}

// Reads running_ without locking, so the caller must hold mu_.
std::string Service::runningLabel() const {
  if (!running_) return "the next job";
  return fmt::format("{} of '{}'", running_->kind, running_->title);
}

// Polls until no transcode is active or the job is cancelled, and does not say which; the caller
// has to check the context.
void Service::waitIdle(const base::Context& jobCtx) {
  if (!d_.TranscodeActive) return;
  bool turnedOn = false;
  for (;;) {
    if (!d_.TranscodeActive()) {
      if (turnedOn) {
        std::lock_guard lock(mu_);
        // Cleared without an event of its own, as execute sends a heartbeat right after. On a
        // cancelled wait the flag stays set until next resets the progress.
        prog_.waiting = false;
      }
      return;
    }
    if (!turnedOn) {
      setWaiting(true);
      turnedOn = true;
    }
    std::optional<std::string> line;
    {
      std::lock_guard lock(mu_);
      int64_t now = nowMs();
      // The time of the last line is kept across jobs, so a row of short waits does not log one
      // line each.
      if (!waitLogged_ || now - waitLogMs_ > waitLogEveryMs) {
        waitLogged_ = true;
        waitLogMs_ = now;
        line = "Analysis: waiting for playback to finish before " + runningLabel();
      }
    }
    if (line) d_.Log.Info(*line);
    if (!jobCtx.Sleep(d_.PollInterval)) return;
  }
}

// ---- backlog batches and cancelling ----

base::Partial<Summary> Service::RunBacklog(const base::Context& ctx, std::string_view kind, int limit) {
  // Needs Run working on another thread, as this call just queues the jobs and waits. Detection
  // goes first because the hash depends on the backend it finds.
  ensureBackend(ctx);
  std::string hash = ParamsHash(kind);
  int64_t cutoff = nowMs() - retryAfterMs;
  bool episodesOnly = kind == KindIntro;
  // The limit counts parts, not jobs: ten episodes of one season come back as ten parts but make a
  // single intro job.
  auto parts =
      d_.Store->PartsNeedingAnalysis(ctx, kind, Version, hash, episodesOnly, cutoff, failedAttemptBound, limit);
  if (!parts) return {{}, parts.error()};
  auto jobs = planJobs(*parts, kind, false);
  std::size_t planned = jobs.size();
  std::shared_ptr<Batch> batch;
  if (!jobs.empty()) {
    batch = std::make_shared<Batch>(ctx, std::string(kind), static_cast<int64_t>(jobs.size()));
    enqueue(std::move(jobs), batch);
    bool done = false;
    {
      std::unique_lock lock(batch->mu);
      done = ctx.Wait(lock, batch->cv, [&] { return batch->closed; });
    }
    if (!done) {
      // Drops the jobs still waiting in the backlog; one that is already running is stopped by its
      // tie to the batch's context.
      purgeBatch(batch);
      // The jobs that finished before the end still count; nothing is known of the rest.
      return {batch->Summary(), ctx.Err()};
    }
  }
  Summary sum = batch ? batch->Summary() : Summary{};
  // Counted after the batch with the same hash, cutoff and attempt bound as the selection above,
  // so the two agree on what still needs work.
  auto remaining =
      d_.Store->CountPartsNeedingAnalysis(ctx, kind, Version, hash, episodesOnly, cutoff, failedAttemptBound);
  if (!remaining) return {sum, remaining.error()};
  sum.Remaining = *remaining;
  if (batch)
    d_.Log.Info(fmt::format("Analysis: {} backlog batch of {} done — {} done, {} failed, {} skipped, {} remaining",
                            kind, planned, sum.Done, sum.Failed, sum.Skipped, sum.Remaining));
  return {sum, std::nullopt};
}

// Looks at the backlog alone: a job promoted to the on-add band was also asked for by someone else
// and stays queued.
void Service::purgeBatch(const std::shared_ptr<Batch>& batch) {
  std::lock_guard lock(mu_);
  std::erase_if(backlog_, [&](const std::shared_ptr<Job>& j) {
    if (j->batch != batch) return false;
    keys_.erase(j->key);
    batch->Finish(nullptr);
    return true;
  });
}

// Stops the running job without waiting for it to end. The count returned includes that job.
int Service::CancelAll() {
  int dropped = 0;
  // A copy of the context is taken under the lock and cancelled after it is released.
  std::optional<base::Context> abort;
  {
    std::lock_guard lock(mu_);
    for (auto* band : {&onAdd_, &backlog_}) {
      for (const auto& j : *band) {
        keys_.erase(j->key);
        if (j->batch) j->batch->Finish(nullptr);
      }
      dropped += static_cast<int>(band->size());
      band->clear();
    }
    if (running_) abort = runningCtx_;
  }
  if (abort) {
    abort->Cancel();
    d_.Log.Info(fmt::format("Analysis: cancel — {} waiting jobs dropped, the running job aborted", dropped));
  } else {
    d_.Log.Info(fmt::format("Analysis: cancel — {} waiting jobs dropped", dropped));
  }
  heartbeat(true);
  return dropped + (abort ? 1 : 0);
}

int Service::CancelLibrary(const base::Context& ctx, int64_t libraryID, std::chrono::milliseconds limit) {
  int dropped = 0;
  std::shared_ptr<Job> aborted;
  std::unique_lock lock(mu_);
  for (auto* band : {&onAdd_, &backlog_}) {
    dropped += static_cast<int>(std::erase_if(*band, [&](const std::shared_ptr<Job>& j) {
      if (j->part.LibraryID != libraryID) return false;
      keys_.erase(j->key);
      if (j->batch) j->batch->Finish(nullptr);
      return true;
    }));
  }
  // Waits for the job to end, or until the limit passes; the return value does not tell the two
  // apart. Holding aborted keeps the old job alive, so a new job cannot get its address and be
  // mistaken for it in the comparison.
  if (running_ && running_->part.LibraryID == libraryID) {
    aborted = running_;
    runningCtx_->Cancel();
    ctx.WaitFor(lock, jobEnded_, limit, [&] { return running_ != aborted; });
  }
  lock.unlock();
  if (dropped == 0 && !aborted) return 0;
  d_.Log.Debug(fmt::format("Analysis: library {} removed — {} waiting jobs dropped{}", libraryID, dropped,
                           aborted ? ", the running job aborted" : ""));
  heartbeat(true);
  return dropped + (aborted ? 1 : 0);
}

// ---- what the runners call ----

void Service::Record(std::string_view kind, std::string_view hash, std::string_view status, const store::PartRef& part,
                     std::string_view detail) {
  std::string text(detail);
  // The cut is meant to fall between characters, and the ellipsis comes on top of the limit.
  if (text.size() > detailMax) text = std::string(base::TruncateUTF8(text, detailMax)) + "…";
  // Recorded even when the job was just cancelled: the part's work is done.
  base::Context ctx = base::Context().WithTimeout(recordLimit);
  // A failed write is logged and goes no further, so the runner still finishes and a failure is
  // still announced.
  if (auto r = d_.Store->SetPartAnalysis(ctx, part.PartID, kind, Version, hash, status, text); !r)
    d_.Log.Warn(fmt::format("Analysis: recording {} of part {} failed: {}", kind, part.PartID, r.error().Message()));
  if (status == "failed") {
    d_.Log.Warn(fmt::format("Analysis: {} of '{}' (part {}) failed: {}", kind, part.Title, part.PartID, text));
    if (d_.Bus) {
      boost::json::object p{{"kind", "analysis.failed"}, {"libraryId", part.LibraryID},
                            {"itemId", part.ItemID},     {"title", part.Title},
                            {"jobKind", kind},           {"detail", text}};
      d_.Bus->Publish(events::kActivity, events::MakeData(std::move(p)));
    }
  } else if (status == "skipped") {
    d_.Log.Debug(fmt::format("Analysis: skipped {} of '{}' (part {}): {}", kind, part.Title, part.PartID, text));
  }
}

// runMarkers and runPreviews call this after their rows are stored, so a client that reads on the
// event finds the new data.
void Service::Changed(const std::vector<std::string>& kinds, const store::PartRef& part) {
  if (!d_.Bus) return;
  boost::json::array names;
  for (const auto& k : kinds) names.emplace_back(k);
  d_.Bus->Publish(
      events::kItemAnalysisChanged,
      events::MakeData(boost::json::object{{"itemId", part.ItemID}, {"partId", part.PartID}, {"kinds", names}}));
}

// There are four results to tell apart: an error when the store fails, empty when the part is gone
// or its file refused, a part with a null file and the reason in unopened when opening fails
// otherwise, and a part ready to read. Callers must check file before starting a tool.
base::Result<std::optional<Service::JobPart>> Service::jobPart(const base::Context& ctx, int64_t partID) const {
  auto part = d_.Store->AnalysisPartByID(ctx, partID);
  if (!part) return base::Fail(part.error());
  if (!*part) return std::optional<JobPart>();
  // The tools open the checked descriptor, and only while it is the file the scan catalogued: a
  // link or another file swapped in since never leads them elsewhere. Such a part waits, as a
  // gone one does, for the scan that records its file afresh.
  auto file =
      base::LibraryFile::Open((*part)->Path, base::FileRule::Media(kept_, (*part)->Locations, (*part)->Catalogued));
  if (!file && (file.error().Is(base::ErrLibraryFileRefused) || file.error().Is(base::ErrLibraryFileChanged))) {
    d_.Log.Warn(fmt::format("Analysis: part {} refused — {}", partID, file.error().Message()),
                {{"path", (*part)->Path}});
    return std::optional<JobPart>();
  }
  JobPart out{std::move(**part), nullptr, ""};
  if (!file) {
    out.unopened = file.error().Message();
    return std::optional<JobPart>(std::move(out));
  }
  // From here on Path is what the tools are to open, not the library path, and it is good only
  // while out.file is held.
  out.part.Path = file->ToolPath();
  out.file = std::make_shared<const base::LibraryFile>(std::move(*file));
  return std::optional<JobPart>(std::move(out));
}

// Hands the reason back for use as the job's detail; counting the failure is left to the caller.
std::string Service::recordUnopened(std::string_view kind, const JobPart& part) {
  Record(kind, ParamsHash(kind), "failed", part.part, part.unopened);
  return part.unopened;
}

// Empty means software decoding, whether no lookup was configured or it has nothing for this
// codec, profile and bit depth.
std::optional<analyze::HWInput> Service::hwInput(const base::Context& ctx, const store::AnalysisPart& part) const {
  if (!d_.HWDecodeArgs) return std::nullopt;
  HWDecode hw = d_.HWDecodeArgs(ctx, part.VideoCodec, part.VideoProfile, part.BitDepth);
  if (!hw.OK) return std::nullopt;
  return analyze::HWInput{std::move(hw.Global), std::move(hw.Input), std::move(hw.Label)};
}

void Service::warnHW(std::string_view label, std::string_view codec, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    // The insert fails for a label and codec already seen, so each pair warns once in the
    // service's lifetime, though later parts still try the hardware.
    if (!hwWarned_.insert(fmt::format("{}|{}", label, codec)).second) return;
  }
  d_.Log.Warn(fmt::format("Analysis: hardware decode on {} failed for {} — falling back to software for this codec: {}",
                          label, codec, why));
}

// Empty means unknown, not full. f_bavail counts the blocks open to unprivileged users in units of
// f_frsize: 524288 blocks of 4096 bytes are 2 GiB. Both are widened first, so the product is not
// cut to 32 bits.
std::optional<uint64_t> Service::diskFree(const std::string& path) const {
  if (d_.DiskFree) return d_.DiskFree(path);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

}  // namespace orvo::analysis
