/*
 * One Store pointer converts to each area's pointer, in field order.
 */
#include "api/store_areas.h"

#include "store/store.h"

namespace orvo::api {

StoreAreas AreasOf(store::Store* st) {
  if (!st) return {};
  return {st, st, st, st, st, st, st};
}

}  // namespace orvo::api
