// Profiles as JSON: the lenient rules of profile files, and profiles that clients send inline.
#pragma once

#include <string_view>

#include "base/error.h"
#include "decision/profile.h"

namespace orvo::decision {

// A profile read from JSON. Keys match without regard to letter case, unknown keys are ignored,
// absent keys and null leave a field empty, integer fields take JSON integers only, and a value of
// the wrong type fails the whole text.
struct ProfileDocument {
  Profile profile;
  bool hasDirectPlay = false;  // "directPlay" was present and not null
};
base::Result<ProfileDocument> ReadProfileJSON(std::string_view text);

// A profile a client sent with its decision request; it needs an id and a "directPlay" list
// ([] for a client that plays nothing directly).
base::Result<Profile> ParseInline(std::string_view body);

}  // namespace orvo::decision
