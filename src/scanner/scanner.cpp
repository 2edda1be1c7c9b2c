#include "scanner/scanner.h"

#include "scanner/core.h"

namespace orvo::scanner {

Scanner::Scanner(Deps deps) : core_(std::make_unique<Core>(std::move(deps))) {}

Scanner::~Scanner() = default;

Hooks& Scanner::hooks() { return core_->hooks; }

Core& Scanner::core() { return *core_; }

void Scanner::setRefresher(Refresher* refresher) { core_->refresher = refresher; }

void Scanner::KickRefresh() { core_->kickRefresh(); }

ScanOutcome Scanner::Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree) {
  return core_->Scan(ctx, library, subtree);
}

base::Result<void> Scanner::AnalyzePart(const base::Context& ctx, int64_t partID) {
  return core_->AnalyzePart(ctx, partID);
}

base::Result<bool> Scanner::RefreshItem(const base::Context& ctx, const store::Library& library, int64_t itemID) {
  return core_->RefreshItem(ctx, library, itemID);
}

base::Result<bool> Scanner::CancelItemRefresh(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                              const std::string& title) {
  return core_->CancelItemRefresh(ctx, library, itemID, title);
}

base::Result<int64_t> Scanner::CancelLibraryRefresh(const base::Context& ctx, const store::Library& library) {
  return core_->CancelLibraryRefresh(ctx, library);
}

int64_t Scanner::ReportRefreshBacklog(const base::Context& ctx, int64_t libraryID) {
  return core_->ReportRefreshBacklog(ctx, libraryID);
}

std::string Scanner::MatchBase(const store::Library& library) const { return core_->MatchBase(library); }

base::Result<std::vector<ChainCandidate>> Scanner::MatchCandidates(const base::Context& ctx,
                                                                   const store::Library& library, std::string_view kind,
                                                                   const std::string& title,
                                                                   std::optional<int64_t> year,
                                                                   const std::string& language) {
  return core_->MatchCandidates(ctx, library, kind, title, year, language);
}

base::Result<int64_t> Scanner::ApplyChosenMatch(const base::Context& ctx, const store::Library& library, int64_t itemID,
                                                const std::string& guid) {
  return core_->ApplyChosenMatch(ctx, library, itemID, guid);
}

}  // namespace orvo::scanner
