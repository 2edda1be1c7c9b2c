// The library folders the maintenance tasks keep their backups out of.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace orvo::store {
class CatalogueReads;
}

namespace orvo::tasks {

// Every folder of every library, library by library; empty when the libraries cannot be read.
std::vector<std::string> libraryRoots(store::CatalogueReads& st, const base::Context& ctx);

}  // namespace orvo::tasks
