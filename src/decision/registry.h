// The client profiles by id: the built-in ones, then the files of the profiles folder, which
// replace a built-in profile or an earlier file of the same id. Loaded once, then read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "decision/profile.h"

namespace orvo::decision {

class Registry {
 public:
  // Exact, case-sensitive lookup; nullptr for an unknown id.
  const Profile* Get(std::string_view id) const;
  // The profile registered as "generic", or nullptr.
  const Profile* Generic() const;

 private:
  friend base::Result<Registry> LoadRegistry(const std::string& folder);
  std::map<std::string, Profile, std::less<>> profiles_;
};

// Loads the built-in profiles, then every "*.json" file directly inside folder (none when the
// folder is missing, or its name is empty) in name order; a file without an id is skipped. The
// first unreadable or malformed file fails the load ("user profile <path>: ...").
base::Result<Registry> LoadRegistry(const std::string& folder);

}  // namespace orvo::decision
