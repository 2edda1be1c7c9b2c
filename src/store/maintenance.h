// Names for the store's maintenance operations: which database, and the scrubbing of a snapshot
// that leaves the process.
#pragma once

#include <string>

#include "base/error.h"

namespace orvo::store {

// One of the store's two databases.
enum class Database { Catalogue, Stats };

// Empties the stored OpenSubtitles password of a catalogue snapshot file (whatever form the
// value holds) and vacuums the file, so nothing of the old value survives in free pages.
base::Result<void> ScrubSnapshot(const std::string& path);

}  // namespace orvo::store
