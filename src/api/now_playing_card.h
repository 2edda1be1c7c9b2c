// The now-playing card of one playback: the figures taken from its media version, streams and
// transcode session.
#pragma once

#include <cstdint>

namespace orvo::store {
struct MediaRow;
struct StreamRow;
}  // namespace orvo::store
namespace orvo::transcode {
struct Info;
}

namespace orvo::api {

struct TargetKbps {
  int64_t total = 0;
  int64_t video = 0;
  int64_t audio = 0;
};

// The bit rate a session sends: its targets, else the source streams' rates, else the media
// version's overall rate (which already holds the audio, so none is added to it).
TargetKbps sessionTargetKbps(const store::MediaRow* media, const store::StreamRow* video, const store::StreamRow* audio,
                             const transcode::Info& session);

}  // namespace orvo::api
