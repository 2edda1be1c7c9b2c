// The analysis service: plans and runs chapter stills, intro and credits markers and preview
// sheets for catalogue parts, one job at a time on one worker, new media before backlog work,
// out of the way of transcodes; records every outcome in the catalogue's ledger and reports
// progress and results on the bus.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/fingerprint.h"
#include "analyze/tiles.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_files.h"
#include "base/library_file.h"
#include "base/log.h"
#include "base/partial.h"
#include "base/wake.h"
#include "prefs/reader.h"
#include "store/analysis_planning.h"
#include "toolrun/runner.h"

namespace orvo::events {
class Bus;
}
namespace orvo::store {
class AnalysisStore;
}

namespace orvo::analysis {

struct FPWindow;

// Hardware decoding the transcoder lends preview runs; OK false means software.
struct HWDecode {
  std::vector<std::string> Global;
  std::vector<std::string> Input;
  std::string Label;
  bool OK = false;
};

// What the service is built from; the hooks and the bus may be absent.
struct Deps {
  store::AnalysisStore* Store = nullptr;
  const toolrun::Runner* Tools = nullptr;
  base::Logger Log = base::DefaultLogger();  // the analysis component's
  events::Bus* Bus = nullptr;
  std::string FfmpegPath, FfprobePath;
  std::string AssetsDir, CacheDir;
  // The data directory and the files the server keeps there: none is ever handed to a tool
  // (absent: no data directory).
  const base::KeptFiles* Kept = nullptr;
  const prefs::Reader* Prefs = nullptr;  // absent: no kind counts as enabled
  std::function<HWDecode(const base::Context&, std::string_view codec, std::string_view profile, int bitDepth)>
      HWDecodeArgs;
  std::function<bool()> TranscodeActive;  // whether a transcode is encoding now
  // How often a job waiting for transcodes asks again.
  std::chrono::milliseconds PollInterval = std::chrono::seconds(10);
  // The wall clock in Unix milliseconds; absent: the system clock.
  std::function<int64_t()> Now;
  // Free bytes of the file system holding a path; absent: statvfs.
  std::function<std::optional<uint64_t>(const std::string&)> DiskFree;
};

// The result of one backlog batch.
struct Summary {
  int64_t Done = 0, Failed = 0, Skipped = 0, Remaining = 0;
};

// A read-only view of a job.
struct JobInfo {
  std::string Key, Kind, Title;
  bool OnAdd = false;
  int64_t PartID = 0;
};

class Service {
 public:
  // A job's part with its file, opened under the part's rule and held while the job's tools read
  // it through its descriptor: its Path is the name they open that descriptor by. A file that
  // did not open is never handed to a tool: the job fails (unopened says why).
  struct JobPart {
    store::AnalysisPart part;
    std::shared_ptr<const base::LibraryFile> file;  // null when it did not open
    std::string unopened;
    // The context whose tools inherit the file's descriptor (only with a file).
    toolrun::ToolContext Reading(const toolrun::ToolContext& ctx) const { return ctx.WithInput(file->Input()); }
  };
  explicit Service(Deps d);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The worker loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Queues the kinds set to "scheduledAndOnAdd" for new or changed parts; the number queued.
  int OnMediaAdded(const base::Context& ctx, const std::vector<store::PartRef>& parts);
  // Queues the kinds for the parts in the on-add band (force: redo up-to-date results); the
  // number newly queued.
  int Enqueue(const std::vector<store::PartRef>& parts, const std::vector<std::string>& kinds, bool force);
  // Whether the kind's preference is anything but "never".
  bool KindEnabled(const base::Context& ctx, std::string_view kind) const;
  std::vector<std::string> EnabledKinds(const base::Context& ctx) const;
  // Plans one batch of at most limit due parts of the kind, runs it in the backlog band and
  // waits for it; Remaining counts the parts still due. When ctx ends first the batch's
  // waiting jobs are dropped, its running one aborted, and the sums so far come back with
  // Remaining 0 and ctx's error; a failed count comes back with the batch's sums.
  base::Partial<Summary> RunBacklog(const base::Context& ctx, std::string_view kind, int limit);
  // Drops every waiting job and aborts the running one; how many went.
  int CancelAll();
  // Drops the library's waiting jobs and aborts its running one, waiting until that one has ended
  // (at most limit, or until ctx ends), so that none writes after the library's rows are gone;
  // how many went. Quiet: the library is being deleted, not the work refused.
  int CancelLibrary(const base::Context& ctx, int64_t libraryID, std::chrono::milliseconds limit);
  // The running job and the waiting ones, on-add band first.
  std::pair<std::optional<JobInfo>, std::vector<JobInfo>> Snapshot() const;
  analyze::FPBackend Backend() const;
  // The last published progress payload; none before one or after an idle one.
  std::optional<boost::json::object> Progress() const;

  struct Batch;
  struct Job;
  struct Outcome {
    int64_t done = 0, failed = 0, skipped = 0, found = 0;
    std::string detail;
  };

  // For the runners: the kind's parameters text, the ledger, change events, progress.
  std::string ParamsHash(std::string_view kind) const;
  void Record(std::string_view kind, std::string_view hash, std::string_view status, const store::PartRef& part,
              std::string_view detail);
  void Changed(const std::vector<std::string>& kinds, const store::PartRef& part);
  void Tick(const Job& job, int percent, int64_t done, int64_t total);

 private:
  using Runner = base::Result<Outcome> (Service::*)(const toolrun::ToolContext&, const Job&);
  struct ProgressState {
    bool waiting = false;
    int percent = -1;
    int64_t done = 0, total = 0;
    int64_t startedMs = 0;
  };

  // Queuing and the worker.
  void ensureBackend(const base::Context& ctx);
  std::vector<std::shared_ptr<Job>> planJobs(const std::vector<store::PartRef>& parts, std::string_view kind,
                                             bool force) const;
  int enqueue(std::vector<std::shared_ptr<Job>> jobs, const std::shared_ptr<Batch>& batch);
  std::shared_ptr<Job> next();
  void execute(const base::Context& worker, const std::shared_ptr<Job>& job);
  void waitIdle(const base::Context& jobCtx);
  void purgeBatch(const std::shared_ptr<Batch>& batch);
  std::string runningLabel() const;  // under mu_
  int64_t nowMs() const;

  // Progress and events.
  std::pair<boost::json::object, std::string> progressPayload() const;  // under mu_
  void heartbeat(bool force);
  void setWaiting(bool on);
  void finished(const Job& job, const Outcome& out);
  void logProgress(const boost::json::object& payload) const;

  // The part's facts for a job; none when the part is gone or its file is refused (not the file
  // the scan catalogued, or one the server keeps in its data directory): such a part waits for
  // the scan that records its file afresh. A file missing or unreadable now gives a part without
  // its file.
  base::Result<std::optional<JobPart>> jobPart(const base::Context& ctx, int64_t partID) const;
  // Records the failure of a kind's job whose part's file did not open, so that the part is
  // retried as other failures are; the detail.
  std::string recordUnopened(std::string_view kind, const JobPart& part);

  // Hardware decoding and disk space for the preview runs.
  std::optional<analyze::HWInput> hwInput(const base::Context& ctx, const store::AnalysisPart& part) const;
  void warnHW(std::string_view label, std::string_view codec, std::string_view why);
  std::optional<uint64_t> diskFree(const std::string& path) const;

  // The runners (chapters.cpp, previews.cpp, markers.cpp).
  base::Result<Outcome> runChapters(const toolrun::ToolContext& ctx, const Job& job);
  base::Result<Outcome> runPreviews(const toolrun::ToolContext& ctx, const Job& job);
  base::Result<Outcome> runIntro(const toolrun::ToolContext& ctx, const Job& job);
  base::Result<Outcome> runCredits(const toolrun::ToolContext& ctx, const Job& job);
  base::Result<Outcome> runMarkers(const toolrun::ToolContext& ctx, const Job& job, std::string_view kind);
  // The credits start in seconds from black frames of the window; none when no run qualifies.
  base::Result<std::optional<double>> blackCredits(const toolrun::ToolContext& ctx, const store::AnalysisPart& part,
                                                   const FPWindow& w);

  Deps d_;
  base::KeptFiles noneKept_{""};  // the kept files without a data directory
  const base::KeptFiles& kept_;
  mutable std::mutex mu_;
  bool detected_ = false;
  std::mutex detectMu_;  // held while the backend is being detected, so it runs once
  analyze::FPBackend backend_ = analyze::FPBackend::None;
  std::string fpcalc_;
  std::map<std::string_view, Runner> runners_;
  std::deque<std::shared_ptr<Job>> onAdd_, backlog_;
  std::map<std::string, std::shared_ptr<Job>> keys_;
  std::shared_ptr<Job> running_;
  std::optional<base::Context> runningCtx_;  // cancelling it aborts the running job
  std::condition_variable_any jobEnded_;     // notified under mu_ when running_ is cleared
  base::Wake wake_;
  std::set<std::string> hwWarned_;
  int64_t waitLogMs_ = 0;
  bool waitLogged_ = false;
  ProgressState prog_;
  std::optional<boost::json::object> lastProgress_;
  std::string progKey_;
  int64_t progAtMs_ = 0;
  bool progSent_ = false;
  int64_t progLogAtMs_ = 0;
  bool progLogged_ = false;
};

}  // namespace orvo::analysis
