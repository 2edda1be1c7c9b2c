#include "transcode/manager.h"

namespace orvo::transcode {

Manager::Manager(std::string ffmpeg, std::string tempDir, events::Bus* bus, const PrefReader& prefs, base::Logger log)
    : ffmpeg_(std::move(ffmpeg)), tempDir_(std::move(tempDir)), bus_(bus), prefs_(prefs), log_(std::move(log)) {}

}  // namespace orvo::transcode
