// A part whose file changed at the same path, refreshed in place on the scanner's write
// transaction: the part and its item keep their ids, so every user's state and the item's match
// stay with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/library_file.h"
#include "db/db.h"
#include "store/probed_file.h"

namespace orvo::store {

// Sets the part's size, modification time, content and movie hashes to the file's and makes it
// due for a full probe; takes its item out of the trash. New content also drops the part's
// analysis results (automatic markers, preview rows, the analysis ledger; manual markers stay).
base::Result<void> RefreshPartTx(db::Tx& tx, int64_t partID, int64_t itemID, const ProbedFile& f, bool contentChanged,
                                 int64_t nowMs);

// Whether the part is still of a live item with the path, size, modification time and content
// hash it was read with, on the caller's transaction: false once a scan recorded it otherwise,
// moved it or removed it.
base::Result<bool> PartAsReadTx(db::Tx& tx, int64_t partID, std::string_view path, const base::FileStamp& stamp,
                                std::string_view contentHash);

// Whether a part other than partID has the path, on the caller's transaction.
base::Result<bool> PathOfAnotherPartTx(db::Tx& tx, std::string_view path, int64_t partID);

// The paths of the library's parts other than partID whose content is contentHash, on the
// caller's transaction.
base::Result<std::vector<std::string>> PathsOfContentTx(db::Tx& tx, int64_t libraryID, std::string_view contentHash,
                                                        int64_t partID);

}  // namespace orvo::store
