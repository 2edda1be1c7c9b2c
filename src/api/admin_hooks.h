// What the API needs of the transcode manager beyond the HLS routes, and of the disks, as
// functions the run command fills (tests inject their own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/folders.h"
#include "transcode/capabilities.h"
#include "transcode/records.h"

namespace orvo::api {

// The live transcode sessions and the transcoder's capabilities. The run command fills every
// function from the manager; the owner's transcoder routes are registered only when List, Stop
// and Capabilities are all there, and the other users skip an absent function.
struct TranscodeSessions {
  // Touches the live session of that id when its decision belongs to the user (keeping it
  // from being reaped as idle); whether it did. Unknown, stopped and foreign sessions are left
  // alone.
  std::function<bool(std::string_view sessionID, std::string_view userID)> TouchOwned;
  // A snapshot of every live session, in no fixed order.
  std::function<std::vector<transcode::Info>()> List;
  // Stops the session with the reason and message; whether it existed.
  std::function<bool(std::string_view sessionID, std::string_view reason, std::string_view message)> Stop;
  // The capability report (reads the hardware preferences).
  std::function<transcode::Capabilities(const base::Context& ctx)> Capabilities;

  bool Administrable() const { return List && Stop && Capabilities; }
};

// Free and total bytes of the file system holding a path (zeros when unknown). It may block on
// a hung mount: callers bound the wait.
using DiskQuery = std::function<base::DiskUsage(const std::string& path)>;

}  // namespace orvo::api
