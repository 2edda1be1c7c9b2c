// The metadata side's wiring: its dependencies, the scanner it reports through, the refresh
// workers it wakes, and the effective provider chain of a library.
#include "scanner/metadata.h"

#include "scanner/core.h"
#include "scanner/refresher.h"

namespace orvo::scanner {

Metadata::Metadata(MetadataDeps deps) : deps_(std::move(deps)), scan_(deps_.Scanner.Core()) {}

void Metadata::SetRefresher(Refresher* refresher) { refresher_ = refresher; }

void Metadata::KickRefresh() {
  if (refresher_) refresher_->Kick();
}

Hooks& Metadata::Hooks() { return scan_.hooks; }

store::Store& Metadata::Store() const { return scan_.deps.Store; }

void Metadata::ReportItemEvent(ItemEvent ev) { scan_.ReportItemEvent(std::move(ev)); }

base::Logger Metadata::mlog() const { return deps_.Log ? *deps_.Log : scan_.Logger(); }

std::vector<std::string> Metadata::MatchChain(const store::Library& library) const {
  if (!deps_.Matcher) return {};
  return library.ProviderChain.empty() ? deps_.DefaultChain : library.ProviderChain;
}

std::string Metadata::MatchBase(const store::Library& library) const {
  auto chain = MatchChain(library);
  return chain.empty() ? std::string() : chain.front();
}

}  // namespace orvo::scanner
