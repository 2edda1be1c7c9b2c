// One HLS transcode session: a folder of fragmented MP4 output, the stored decision it executes,
// and at most one ffmpeg run at a time writing its segments. Each run has two tasks of its own:
// a reaper that waits for the process (outside every lock) and handles its exit, and a monitor
// that finalises its output every 100 ms. Player requests wait here for their files.
//
// Every field below mu_ is guarded by it, together with the current run's fields. Lock order:
// the manager's lock before mu_, mu_ before a run's stderr sink; nothing here takes the
// manager's lock. Operations named "...Locked" run with mu_ held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "toolrun/process.h"
#include "transcode/cue_cache.h"
#include "transcode/ffargs.h"
#include "transcode/fmp4.h"
#include "transcode/hw_plan.h"
#include "transcode/records.h"
#include "transcode/segment_grid.h"
#include "transcode/stderr_sink.h"

namespace orvo::transcode {

class Manager;

// Whether the client of a waiting request has gone away.
using ClientGoneFn = std::function<bool()>;

// One ffmpeg process of a session.
struct EncodeRun {
  std::chrono::steady_clock::time_point started;
  toolrun::Child cmd;
  pid_t pgid = 0;
  int startSeg = 0;       // first segment; in copy mode moved to where the output really landed
  int head = 0;           // next segment to become servable
  int reqSeg = 0;         // the segment requested at the start; ffmpeg numbers its files from it
  int nextNamed = 0;      // next file (in ffmpeg's numbering) to finalise
  int producedNamed = 0;  // one past the highest file number seen on disk
  int slotJumps = 0;
  AudioSource audioMode = AudioSource::Source;
  bool landed = false;
  bool throttled = false;
  bool killed = false;
  std::optional<HWPlan> hw;
  bool done = false;
  std::optional<base::Error> err;
  std::shared_ptr<StderrSink> stderrSink;

  // The servable head plus the files on disk not yet finalised.
  int Produced() const { return producedNamed < nextNamed ? head : head + producedNamed - nextNamed; }
};

// The file a session reads, opened under its rule and held for its life: its ffmpeg runs open
// the source's descriptor, never a name that a link could re-point, and burn in the session's
// own copy of the subtitle, converted from the subtitle file's or the source's descriptor when
// the session started.
struct SessionInputs {
  std::shared_ptr<const base::LibraryFile> Source;  // none: no run starts

  // The descriptors ffmpeg inherits, with the real paths that name them in the log.
  std::vector<base::ToolInput> ToolInputs() const;
};

// What the manager fixes when it makes a session.
struct SessionSetup {
  std::string ID;
  StoredDecision Dec;  // its Plan is present
  SessionInputs Inputs;
  std::string Dir;
  std::shared_ptr<const SegmentGrid> Grid;  // none: the uniform grid
  CueKey cueKey;
  std::optional<HWPlan> HW;  // the first run's hardware plan; none for software
};

class Session {
 public:
  Session(Manager& m, SessionSetup setup);
  // Stops the session ("shutdown") when nobody did, and joins its tasks.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const StoredDecision Dec;
  std::string Dir;  // the manager may move it to its default root before the first run
  const int SegDur;
  const int SegCount;
  const TimePoint StartedAt;
  const std::shared_ptr<const SegmentGrid> Grid;
  const CueKey cueKey;
  const SessionInputs Inputs;

  // Sets lastAccess to now.
  void Touch();
  std::string ErrDetail() const;
  TimePoint LastAccess() const;
  bool IsStopped() const;
  int64_t StartMs() const;
  Info Snapshot() const;
  // Not stopped, and the current run is neither done, paused nor killed.
  bool Encoding() const;
  // Creates the v0 output folder with its parents (0700) and the session marker file.
  base::Result<void> MakeDirs() const;
  // Starts the first run at segment n, which becomes the player's position and StartMs.
  base::Result<void> Start(int n);

  // Waits up to the manager's InitWait (15 s) for a complete "init.mp4"; its path.
  base::Result<std::string> InitPath(const base::Context& ctx, const ClientGoneFn& gone = {});
  // Waits up to 8 s for media segment n, restarting ffmpeg when the player moved away; its path.
  base::Result<std::string> WaitSegment(const base::Context& ctx, int n, const ClientGoneFn& gone = {});

  // Kills the run, removes the folder and publishes "stopped"; later calls do nothing.
  void Stop(std::string_view reason, std::string_view message);
  // Marks a session whose first run never started as stopped and removes its folder, silently:
  // to the rest of the server it never existed.
  void Abandon();

  // The folder ffmpeg writes into and the path of segment n in it.
  std::string OutDir() const;
  // The session's copy of its burnt-in subtitle, in ASS, which its runs read.
  std::string BurntSubtitlePath() const;
  std::string SegPath(int n) const;
  // Start of segment n in ms: the grid's bound, or n × SegDur s.
  int64_t SegStartMs(int n) const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Run start, exit and kill (session.cpp).
  base::Result<void> spawnLocked(int n);
  void reapRun(const std::shared_ptr<EncodeRun>& r, int stderrFd);
  void reapLocked(const std::shared_ptr<EncodeRun>& r, const toolrun::ExitStatus& status);
  void killRunLocked(std::shared_ptr<EncodeRun> r);  // by value: it may be run_, which it clears
  void failLocked(std::string_view reason, std::string_view detail);
  void removeSegmentsLocked(const std::function<bool(int)>& test) const;
  void purgeSegmentsFromLocked(int n) const {
    removeSegmentsLocked([n](int k) { return k >= n; });
  }
  AudioSource audioModeFor(int n) const;
  bool expectsAudio(const EncodeRun& r) const;
  int64_t producedEndMs(const EncodeRun& r) const;
  // The run's file-number bound: one past the file of the source's last segment.
  int namedBound(const EncodeRun& r) const { return SegCount + r.reqSeg - r.startSeg; }
  void startTask(std::function<void()> body);
  void joinTasks();

  // Segment production and waiting (segments.cpp).
  void monitorRun(const std::shared_ptr<EncodeRun>& r);
  bool advanceHeadLocked(const std::shared_ptr<EncodeRun>& r);
  bool finalizeSegmentLocked(const std::shared_ptr<EncodeRun>& r);
  void probeProducedLocked(EncodeRun& r);
  void evalThrottleLocked(EncodeRun& r);
  void resumeLocked(EncodeRun& r);
  bool auditFailLocked(const std::shared_ptr<EncodeRun>& r, int seg, int64_t foundMs,
                       const std::optional<base::Error>& err);
  void degradeGridLocked(int seg, int64_t foundMs, const std::optional<base::Error>& err);
  bool audioAbsentLocked(const std::shared_ptr<EncodeRun>& r, int seg);
  void pruneLocked(std::chrono::steady_clock::time_point now);
  base::Result<void> respawnLocked(const std::shared_ptr<EncodeRun>& r, int n, std::string_view reason);
  bool initTracksLocked();
  std::string runStateLocked() const;
  void logWait(std::string_view reason, int n, std::chrono::steady_clock::duration elapsed);

  Manager& m_;

  mutable std::mutex mu_;
  int64_t startMs_ = 0;
  std::shared_ptr<EncodeRun> run_;
  TimePoint lastAccess_;
  int lastReq_ = 0;
  std::chrono::steady_clock::time_point lastPrune_{};
  std::string state_;
  std::string errDetail_;
  std::string errReason_;
  std::optional<base::Error> failed_;
  bool stopped_ = false;
  std::string stopMessage_;
  int served_ = 0;
  int respawns_ = 0;
  int64_t audioEndMs_ = 0;
  bool audioEndExact_ = false;
  AudioSource audioMode_ = AudioSource::Source;
  bool audioPadded_ = false;
  int audioRespawns_ = 0;
  std::optional<HWPlan> hw_;
  std::string startTier_;
  int demotions_ = 0;
  bool swFallback_ = false;
  bool gridUnreliable_ = false;
  bool auditRespawned_ = false;
  std::optional<std::vector<Fmp4Track>> initTracks_;
  bool bt2390Warned_ = false;

  std::mutex tasksMu_;  // guards tasks_; taken after mu_ or alone
  std::vector<Task> tasks_;
};

// "%d:%02d" (minutes, seconds) below an hour, else "%d:%02d:%02d"; each part truncated.
std::string fmtClock(int64_t ms);
// Whether the file holds a complete top-level "moov" box.
bool initComplete(const std::string& path);

}  // namespace orvo::transcode
