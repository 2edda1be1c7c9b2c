// frag INIT SEGMENT: prints {"startMs", "videoMs", "audioMs", "hasAudio", "audioStarved"} of
// the media segment, read with the tracks of its init segment.
#include <boost/json.hpp>
#include <string>

#include "commands.h"
#include "json_io.h"
#include "transcode/fmp4.h"

namespace orvo::devtool {

int runFrag(int argc, char** argv) {
  if (argc != 3) return PrintUsage("frag INIT SEGMENT");
  auto tracks = transcode::ReadInitTracks(argv[1]);
  if (!tracks) return PrintError(tracks.error().Message());
  auto info = transcode::readFragmentInfo(argv[2], *tracks);
  if (!info) return PrintError(info.error().Message());
  return PrintJSON(boost::json::object{
      {"startMs", info->startMs},
      {"videoMs", info->videoMs},
      {"audioMs", info->audioMs},
      {"hasAudio", info->hasAudio},
      {"audioStarved", info->AudioStarved()},
  });
}

}  // namespace orvo::devtool
