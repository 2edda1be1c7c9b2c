/*
 * Builds the client header's value from a version and uname's system and machine names in lower
 * case; if uname fails, the platform stays "unknown".
 */
#include "httplog/orvo_client.h"

#include <sys/utsname.h>

#include <cctype>

namespace orvo::httplog {

std::string OrvoClientValue(std::string_view version) {
  std::string platform = "unknown";
  if (utsname u{}; ::uname(&u) == 0) {
    platform = std::string(u.sysname) + "/" + u.machine;
    for (char& c : platform) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return "orvo-server/" + std::string(version) + " (" + platform + ")";
}

}  // namespace orvo::httplog
