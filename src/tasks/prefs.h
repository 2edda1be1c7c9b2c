// The preferences and library folders the maintenance tasks read, straight from the store at
// every use (no cache: a change acts at the next check).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "store/store.h"

namespace orvo::tasks {

// The preference's stored text; def when it is missing, empty or unreadable.
std::string prefStr(store::Store& st, const base::Context& ctx, std::string_view key, std::string_view def);
// Decimal text with an optional sign; def otherwise.
int64_t prefInt(store::Store& st, const base::Context& ctx, std::string_view key, int64_t def);
// True for "1" or "true", false for any other text; def when missing.
bool prefBool(store::Store& st, const base::Context& ctx, std::string_view key, bool def);

// Every folder of every library, library by library; empty when the libraries cannot be read.
std::vector<std::string> libraryRoots(store::Store& st, const base::Context& ctx);

}  // namespace orvo::tasks
