// The type of every event on the bus, each written once. The events socket, the activity feed
// and webhooks pass them on to clients as they are, so each text is part of the wire form.
#pragma once

namespace orvo::events {

inline constexpr char kActivity[] = "activity";  // scans, refreshes, analyses, tasks and library changes
inline constexpr char kStatus[] = "status";      // scan and refresh progress
inline constexpr char kLog[] = "log";            // one line of the server log
inline constexpr char kTask[] = "task";          // a maintenance task started or ended
inline constexpr char kMetricsSample[] = "metrics.sample";
inline constexpr char kPrefsChanged[] = "prefs.changed";  // payload {"keys": the changed keys}
inline constexpr char kGrantsChanged[] = "grants.changed";
inline constexpr char kItemStreamsChanged[] = "item.streams.changed";
inline constexpr char kItemAnalysisChanged[] = "item.analysis.changed";
inline constexpr char kTimelineItem[] = "timeline.item";
inline constexpr char kSessionState[] = "session.state";
inline constexpr char kSessionProgress[] = "session.progress";
inline constexpr char kSessionCommand[] = "session.command";
inline constexpr char kMediaPlay[] = "media.play";
inline constexpr char kMediaResume[] = "media.resume";
inline constexpr char kMediaPause[] = "media.pause";
inline constexpr char kMediaStop[] = "media.stop";
inline constexpr char kMediaScrobble[] = "media.scrobble";

}  // namespace orvo::events
