// The records the manager shares with its sessions: a stored decision and a session snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/library_file.h"
#include "decision/decide.h"

namespace orvo::transcode {

using TimePoint = std::chrono::system_clock::time_point;

// A playback decision kept for one later session start by the same user. The decision
// endpoint fills everything but ID and CreatedAt.
struct StoredDecision {
  std::string ID;  // fresh UUID, set when stored
  std::string UserID;
  int64_t ItemID = 0;
  std::string Title;  // for log lines
  int64_t MediaID = 0;
  int64_t PartID = 0;
  std::string Path;  // the source file
  // What the burnt-in subtitle file (the plan's SubtitleExternalPath) may be; without a rule such
  // a file is refused.
  std::optional<base::FileRule> SubtitleRule;
  int64_t DurationMs = 0;
  decision::Verdict Verdict;
  std::optional<decision::Plan> Plan;  // the remux or transcode the session executes
  TimePoint CreatedAt;                 // set when stored
};

// The snapshot of one session, taken under its lock. Plan-derived fields stay zero without a
// plan, run-derived ones (Throttled .. AheadSec, HW, HWTier, HWDevice) without a current run.
struct Info {
  std::string ID;
  int64_t ItemID = 0;
  std::string UserID;
  std::string State;                   // "encoding", "throttled", "error" or "stopped"
  std::string Video, Audio, Subtitle;  // the decision's verdicts
  int Width = 0, Height = 0;           // target size; the source's when the target width is 0
  int BitrateKbps = 0;
  bool Throttled = false;
  int ProgressSeg = 0;  // next segment to become servable
  int ProducedSeg = 0;  // at most SegCount
  int AheadSec = 0;     // (produced end − start of the last requested segment) / 1000, toward zero
  int SegCount = 0;
  TimePoint StartedAt;
  TimePoint LastAccess;
  std::string ErrDetail, ErrReason;
  std::string AudioMode;  // "source" or "silence"
  bool AudioPadded = false;
  int64_t AudioEndMs = 0;  // where the source audio ends; 0 when unknown
  bool HW = false;
  std::string HWTier;    // "full", "hybrid", "encode" or "decode"; empty without hardware
  std::string HWDevice;  // the device label; empty without hardware
  bool SwFallback = false;
  std::vector<std::string> Reasons;
  std::string TargetVideoCodec, TargetAudioCodec;  // "copy" when copied
  int TargetAudioChannels = 0;
  int TargetVideoBitrateKbps = 0;  // 0 when the video is copied
  int TargetAudioBitrateKbps = 0;  // 0 when the audio is copied
  int AudioStreamIndex = 0;
  int SourceWidth = 0, SourceHeight = 0, SourceBitrateKbps = 0;
  std::string SourceVideoRange, OutputRange, DoViSignal;
  bool StripDoVi = false;
};

}  // namespace orvo::transcode
