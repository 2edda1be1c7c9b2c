#include "store/store.h"

#include "base/text.h"
#include "store/facets.h"

namespace orvo::store {

Store::Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats)
    : db_(std::move(catalogue)), stats_(std::move(stats)), clock_(base::NowMs), facetsCache_(NewFacetsCache()) {}

base::Result<db::Tx> Store::BeginWrite(const base::Context& ctx) { return db_->beginImmediate(ctx); }

}  // namespace orvo::store
