/*
 * Flattens the folders of all libraries into one list, which a failed read leaves empty, just as
 * having no libraries does.
 */
#include "tasks/library_roots.h"

#include "store/catalogue_reads.h"
#include "store/library.h"

namespace orvo::tasks {

std::vector<std::string> libraryRoots(store::CatalogueReads& st, const base::Context& ctx) {
  std::vector<std::string> roots;
  auto libs = st.Libraries(ctx);
  if (!libs) return roots;
  for (const auto& lib : *libs) roots.insert(roots.end(), lib.Locations.begin(), lib.Locations.end());
  return roots;
}

}  // namespace orvo::tasks
