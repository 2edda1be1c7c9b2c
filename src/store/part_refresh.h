// A part whose file changed at the same path, refreshed in place on the scanner's write
// transaction: the part and its item keep their ids, so every user's state and the item's match
// stay with them.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "db/db.h"
#include "store/probed_file.h"

namespace orvo::store {

// Sets the part's size, modification time, content and movie hashes to the file's and makes it
// due for a full probe; takes its item out of the trash. New content also drops the part's
// analysis results (automatic markers, preview rows, the analysis ledger; manual markers stay).
base::Result<void> RefreshPartTx(db::Tx& tx, int64_t partID, int64_t itemID, const ProbedFile& f, bool contentChanged,
                                 int64_t nowMs);

}  // namespace orvo::store
