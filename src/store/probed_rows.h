// Row writers of probed media shared by the commit, the re-probe and the chapter replacement.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/probed_file.h"

namespace orvo::store {

// Writes one embedded stream row of the part.
base::Result<void> insertStreamTx(db::Tx& tx, int64_t partID, const mediafacts::ProbedStream& s);
// Upserts the chapters of the part by (part, index), in list order.
base::Result<void> insertChaptersTx(db::Tx& tx, int64_t partID, const std::vector<mediafacts::ProbedChapter>& chapters);
// Writes the item's external ids (provider -> id), replacing an id the provider already has.
base::Result<void> upsertExternalIDs(db::Tx& tx, int64_t itemID, const std::map<std::string, std::string>& ids);
// The ids of the media row's parts.
base::Result<std::vector<int64_t>> partIDsOfMedia(db::Tx& tx, int64_t mediaID);

}  // namespace orvo::store
