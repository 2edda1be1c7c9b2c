// The error values of the transcoder, compared by identity.
#pragma once

#include "base/error.h"

namespace orvo::transcode {

inline constexpr base::Sentinel ErrSessionLimit{"transcode session limit reached"};
inline constexpr base::Sentinel ErrTempDirFull{"transcode temp directory is out of space"};
inline constexpr base::Sentinel ErrSessionStopped{"session stopped"};
inline constexpr base::Sentinel ErrSegmentOutOfRange{"segment out of range"};
inline constexpr base::Sentinel ErrSegmentWaitTimedOut{"segment wait timed out"};
inline constexpr base::Sentinel ErrSegmentPending{"segment pending"};
inline constexpr base::Sentinel ErrAudioUnavailable{"audio unavailable"};
// A file converted from is not of the kind it was taken for (a playlist saved as a subtitle):
// ffmpeg refused to read it. The message names the file and its format.
inline constexpr base::Sentinel ErrInputFormat{"not a format of its kind"};
// A subtitle file, or the text of an embedded subtitle stream, holds more than the server reads
// (toolrun::MaxSubtitleBytes). The message names the file.
inline constexpr base::Sentinel ErrSubtitleTooLarge{"subtitle larger than the server reads"};

}  // namespace orvo::transcode
