// The transcode manager: the one object of the transcoder, built by the run command and shared
// by the API and the analysis service.
//
// Lock order: mu_ comes before a session's lock, and a session's lock before the lock of its
// ffmpeg error-output sink. No operation takes mu_ while it holds a session's lock; sessions are
// stopped (which takes their lock and waits for ffmpeg) only after mu_ has been released, so
// stopping first takes them out of the table. "session.state" events are published while a
// session's lock is held, which is safe because publishing never blocks.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timer.h"
#include "decision/range.h"
#include "prefs/reader.h"
#include "toolrun/runner.h"
#include "transcode/capabilities.h"
#include "transcode/cue_cache.h"
#include "transcode/hw_plan.h"
#include "transcode/inventory.h"
#include "transcode/records.h"
#include "transcode/segment_grid.h"
#include "transcode/startup_probe.h"
#include "transcode/temp_dir.h"

namespace orvo::events {
class Bus;
}

namespace orvo::transcode {

class Session;

// The hardware decoding the transcoder lends the analysis service for its preview-sheet runs.
struct AnalysisDecode {
  std::vector<std::string> DeviceArgs;  // device initialisation, ahead of the input arguments
  std::vector<std::string> InputArgs;   // decoding on the device, without an output format
  std::string Label;                    // the device's label
  bool OK = false;                      // false: decode in software
};

// The x264 preset and constant rate factor of a "transcodeQuality" value: "speed", "quality",
// "max", and "balanced" for any other value.
std::pair<std::string, int> qualityPreset(std::string_view quality);

// All library folders from the catalogue, library by library; empty when they cannot be read.
using LibraryRootsFn = std::function<std::vector<std::string>(const base::Context&)>;

// The empty file that marks a folder as a session folder of this server: the orphan sweep
// removes only UUID-named folders holding it, since a session root may be a folder the owner
// chose and shares with other programs.
inline constexpr std::string_view SessionMarker = ".orvo-session";

// Whether text is a UUID in its 36-character hyphenated form.
bool isUUID(std::string_view text);

// What a Manager is built from; the referenced objects outlive it.
struct ManagerOptions {
  std::string Ffmpeg;          // the program, run through Tools
  std::string TempDir;         // the default session root
  events::Bus* Bus = nullptr;  // none: no events
  const prefs::Reader& Prefs;  // the transcoder's preferences, read at each use
  base::Logger Log;            // the transcoder component's logger
  const toolrun::Runner& Tools;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops the sessions still in the table.
  ~Manager();

  // Idle limit of a session; 0 or less means 120 s.
  std::chrono::milliseconds IdleTimeout{0};
  // The server's data directory, which a transcode folder must stay clear of.
  std::string DataDir;
  // Set by the run command; without it the library list is empty.
  LibraryRootsFn LibraryRoots;
  // The wall clock of decision ages and idle reaping; the system clock unless a test sets it.
  std::function<TimePoint()> Now = [] { return std::chrono::system_clock::now(); };
  // The free space of a session root; diskFree unless a test sets it.
  std::function<DiskUsage(std::string_view)> FreeSpace = DiskFree;
  // How long the inventory check's reading of ffmpeg may take; tests shorten it.
  InventoryLimits InventoryCheck = CheckLimits;
  // How long a player's request waits for a session's "init.mp4"; tests shorten it.
  std::chrono::milliseconds InitWait = std::chrono::seconds(15);

  // Stored decisions (decisions.cpp).

  // Stores the decision under a fresh UUID with the time now; its id.
  base::Result<std::string> PutDecision(StoredDecision d);
  // The decision, removed from the store, when it exists, belongs to the user and is at most
  // 15 minutes old; otherwise none, and the store stays as it was.
  std::optional<StoredDecision> TakeDecision(std::string_view id, std::string_view userID);

  // The session table (sessions.cpp).

  // Starts a session for a taken decision, reading source (the decision's file, opened and
  // checked by the caller), at the segment holding startMs. ctx serves the preference reads, the
  // folder choice, the hardware plan and the copy of a burnt-in subtitle, never the session's
  // life. ErrSessionLimit, ErrTempDirFull, "decision has no transcode plan", the subtitle file's
  // open error (base/library_file.h), ErrInputFormat for a subtitle of another format,
  // ErrSubtitleTooLarge, a conversion's error, a folder error or "spawn ffmpeg: ...".
  base::Result<std::shared_ptr<transcode::Session>> StartSession(const base::Context& ctx, StoredDecision d,
                                                                 std::shared_ptr<const base::LibraryFile> source,
                                                                 int64_t startMs);
  // The live session of that id; null when there is none or it is stopped.
  std::shared_ptr<transcode::Session> Session(std::string_view id);
  // Takes the session out of the table and stops it; whether there was one.
  bool Stop(std::string_view id, std::string_view reason, std::string_view message);
  // Stops every session ("shutdown").
  void StopAll();
  // A snapshot of every session in the table, in no fixed order.
  std::vector<Info> List();
  // Removes the session folders an earlier run left behind in the session roots.
  void SweepOrphans();

  // The loop (loop.cpp): progress events every second; every 15 s idle sessions are reaped and
  // old decisions expire. Stops every session when ctx ends.
  void Run(const base::Context& ctx, base::Timer& timer = base::SteadyTimer());
  // One pass of each of the loop's duties.
  void PublishProgress(const std::vector<Info>& infos);
  void ReapIdle();
  void ExpireDecisions();

  const std::string& TempDir() const { return tempDir_; }
  const std::string& Ffmpeg() const { return ffmpeg_; }

  // Publishes "session.state" for a session of the decision: sessionId, state, itemId (decimal
  // text) and userId, then the extra keys, which replace base keys of the same name. Nothing
  // without a bus. Never blocks, so callers may hold a session's lock.
  void Publish(std::string_view sessionId, const StoredDecision& d, std::string_view state,
               const boost::json::object& extra = {}) const;

  // Copy grid (copy_grid.cpp).

  // The segment grid of a copy-mode session from the source's Matroska keyframe index (read
  // once per file version), with the file version it was read from. No grid, with one log line,
  // when the file cannot be read, is not Matroska or its index is unusable: the session then
  // uses the predicted grid. Call it without holding mu_. readAs, when given, is the name the file
  // is read through (a checked descriptor's); path names it in the cache and the log.
  std::pair<std::shared_ptr<const SegmentGrid>, CueKey> CopyGridFor(const std::string& path, int videoIndex,
                                                                    int64_t durationMs, const std::string& readAs = "");

  // Transcode folder (temp_dir.cpp).

  // The folder for a new session: the preferred folder when it is valid and writable (created
  // when missing), else the default root with one warning per distinct failure.
  std::string SessionRoot(const base::Context& ctx);
  // The cleaned "transcodeTempDir" when set and valid; empty when unset.
  base::Result<std::string> PrefTempDir(const base::Context& ctx) const;
  // The default, preferred and effective folder with its free space; creates a valid preferred
  // folder; logs nothing.
  transcode::TempDirStatus TempDirStatus(const base::Context& ctx) const;
  // WARN "transcode temp dir pref unusable — using the default" unless the same value failed
  // with the same error last time. Must not be called while holding mu_.
  void WarnTempDirOnce(std::string_view value, const base::Error& err);

  // Start-up probes (hw_manager.cpp). Both run once, in this order, before any other user of the
  // manager exists. Neither fails: a missing feature or a failing device only removes that
  // ability, with one log line.

  // Reads ffmpeg's version and feature inventory (30 s in all).
  void ProbeFilters(const base::Context& ctx);
  // Discovers and verifies the host's hardware devices; a root other than "" moves the device
  // folders discovery reads under it.
  void ProbeHW(const base::Context& ctx, std::string_view root = "");
  // Takes what probes run apart from the manager found, in place of both.
  void Adopt(transcode::Probed p);
  // The inventory check beside the running server. It confirms an inventory taken from the kept
  // file against ffmpeg's version output; when ffmpeg changed, it is read again (and its devices
  // when its features changed), the result replaces the adopted one with one log line, and is
  // kept. A start whose reading ran out of time is read again with longer limits, and its
  // features are swapped in when that succeeds. Nothing to do when the start read ffmpeg in time.
  void ConfirmKept(const base::Context& ctx);
  // Runs ffmpeg with exactly these arguments: its standard output and exit error.
  toolrun::ToolOutput RunOutput(const toolrun::ToolContext& ctx, const std::vector<std::string>& args) const;

  // What the probes found. It changes at most once after start-up (ConfirmKept), and every
  // version stays alive as long as the manager: references into it, such as a session plan's
  // device, never dangle.
  const transcode::Probed& Probed() const { return *probed_.load(std::memory_order_acquire); }
  const std::string& FfmpegVersion() const { return Probed().ffmpegVersion; }
  const FfInventory& Inv() const { return Probed().inv; }
  // The verified devices; none when no device works.
  const std::optional<HWCaps>& HW() const { return Probed().hw; }

  // Hardware plan and capabilities (hw_manager.cpp).

  // The hardware plan of a new session; none for software.
  std::optional<HWPlan> HwPlanFor(const base::Context& ctx, const decision::Plan* plan);
  // The device named by id, else the first, warning once per distinct unmatched id. Must not be
  // called while holding mu_ or a session's lock.
  const Device* PickDevice(std::string_view id);
  transcode::Capabilities Capabilities(const base::Context& ctx);
  decision::StripCaps StripCaps() const;
  bool SupportsToneMap() const { return Probed().zscale || Probed().tonemapx; }
  bool SupportsTextBurn() const { return Probed().textBurn; }
  bool ToneMapDoVi() const { return Probed().tonemapx; }
  std::vector<std::string> ToneMapAlgorithms() const;

  // What the sessions use (session_hooks.cpp).

  const prefs::Reader& Prefs() const { return prefs_; }
  const base::Logger& Log() const { return log_; }
  // The thread that forks every session ffmpeg, so the parent-death signal follows the server.
  const toolrun::Spawner& Spawner() const { return tools_.Spawner(); }
  // The software tone-map filter: "tonemapx", else "zscale", else empty.
  std::string SwToneMap() const;
  // The bitstream filter that strips Dolby Vision, or HDR10+ metadata, from a copied video of
  // the codec; empty when this ffmpeg has none.
  std::string DoViStripFilter(std::string_view codec) const;
  std::string Hdr10PlusStripFilter(std::string_view codec) const;

  // Puts a session into the table, and takes one out.
  void AddSession(std::shared_ptr<transcode::Session> s);
  void RemoveSession(const std::string& id);

  // Hooks of the analysis service (session_hooks.cpp).

  // Whether some session's run is encoding right now (not done, paused or killed).
  bool Active();
  // The session device's decoding arguments for a source, when hardware decoding is verified,
  // allowed and able to decode it.
  AnalysisDecode AnalysisDecodeArgs(const base::Context& ctx, std::string_view codec, std::string_view profile,
                                    int bitDepth);

 private:
  base::Result<std::string> validPref(const base::Context& ctx, std::string_view raw) const;

  std::string ffmpeg_;
  std::string tempDir_;
  events::Bus* bus_;
  const prefs::Reader& prefs_;
  base::Logger log_;
  const toolrun::Runner& tools_;

  // Replaces what the probes found.
  void publishProbed(transcode::Probed p);

  // Every version of what the probes found, the current one last; guarded by mu_.
  std::vector<std::unique_ptr<const transcode::Probed>> probedVersions_;
  std::atomic<const transcode::Probed*> probed_;
  std::optional<KeptCheck> unconfirmed_;

  // What decides whether a session's progress changed since it was last published.
  struct ProgressKey {
    std::string state;
    int progressSeg = 0, producedSeg = 0, aheadSec = 0;
    bool throttled = false;
    std::string audioMode;
    bool audioPadded = false;
    std::string hwTier;
    bool swFallback = false;
    bool operator==(const ProgressKey&) const = default;
  };

  // The live video transcodes of the table (copied video does not count); with mu_ held.
  int videoTranscodesLocked() const;
  void logStart(const transcode::Session& s, const std::optional<HWPlan>& plan, int startSeg) const;

  std::mutex mu_;  // guards sessions_, decisions_, tempDirWarned_, missingDevWarned_ and probedVersions_
  std::map<std::string, std::shared_ptr<transcode::Session>, std::less<>> sessions_;
  std::map<std::string, StoredDecision, std::less<>> decisions_;
  std::map<std::string, ProgressKey> lastProgress_;  // the loop's task alone
  std::string tempDirWarned_;                        // "value|error" of the last temp-folder warning
  std::string missingDevWarned_;                     // the last unmatched "transcodeHwDevice" warned about
  CueCache cues_;                                    // keyframe indexes by file version
};

}  // namespace orvo::transcode
