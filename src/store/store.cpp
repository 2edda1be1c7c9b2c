#include "store/store.h"

#include "base/text.h"
#include "store/browse_caches.h"

namespace orvo::store {

Store::Store(std::shared_ptr<db::Pool> catalogue, std::shared_ptr<db::Pool> stats)
    : db_(std::move(catalogue)), stats_(std::move(stats)), clock_(base::NowMs), caches_(std::make_shared<BrowseCaches>()) {}

base::Result<db::Tx> Store::BeginWrite(const base::Context& ctx) { return db_->beginImmediate(ctx); }

}  // namespace orvo::store
