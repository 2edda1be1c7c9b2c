/*
 * Holds the version, commit and build date that the build passes in as macros, and formats them
 * for the version command.
 */
#include "main/build_stamp.h"

namespace orvo::cmd {

const BuildStamp& Stamp() {
  static const BuildStamp stamp{ORVO_VERSION, ORVO_COMMIT, ORVO_BUILD_DATE};
  return stamp;
}

std::string VersionLine(const BuildStamp& stamp) {
  std::string line = "orvo-server " + std::string(stamp.version);
  // Without a commit the date is left out too, even if it is set.
  if (stamp.commit.empty()) return line;
  line += " (" + std::string(stamp.commit);
  if (!stamp.buildDate.empty()) line += ", " + std::string(stamp.buildDate);
  return line + ")";
}

}  // namespace orvo::cmd
