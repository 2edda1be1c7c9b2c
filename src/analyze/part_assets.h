// Fixed places of a part's derived files (preview sheets, chapter stills, audio fingerprints)
// and their removal when the part goes away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::analyze {

// The part's folder of preview sheets: assets/previews/<part id>.
std::string PreviewsDir(std::string_view assetsDir, int64_t partID);

// The part's folder of chapter stills: assets/chapters/<part id>.
std::string ChaptersDir(std::string_view assetsDir, int64_t partID);

// The part's cached fingerprint of a kind ("intro" or "credits"): cache/fingerprints/<id>-<kind>.fp.
std::string FingerprintPath(std::string_view cacheDir, int64_t partID, std::string_view kind);

// Removes the part's sheets, stills (with their ".tmp" work and ".old" publish folders) and
// fingerprints. Missing
// paths and failures are ignored: a gone part must never fail its caller.
void RemovePartAssets(std::string_view assetsDir, std::string_view cacheDir, int64_t partID);

}  // namespace orvo::analyze
