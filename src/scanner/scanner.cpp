/*
 * Forwards the calls of the rest of the server to the Core it owns, which does the work; no state
 * is kept here beyond that pointer.
 */
#include "scanner/scanner.h"

#include "scanner/core.h"

namespace orvo::scanner {

Scanner::Scanner(Deps deps) : core_(std::make_unique<scanner::Core>(std::move(deps))) {}

// Defined here because destroying core_ needs the complete Core type, which scanner.h only
// declares.
Scanner::~Scanner() = default;

Hooks& Scanner::Hooks() { return core_->hooks; }

Core& Scanner::Core() { return *core_; }

void Scanner::SetMetadata(Metadata* metadata) { core_->metadata = metadata; }

ScanOutcome Scanner::Scan(const base::Context& ctx, const store::Library& library, std::string_view subtree) {
  return core_->Scan(ctx, library, subtree);
}

base::Result<void> Scanner::AnalyzePart(const base::Context& ctx, int64_t partID) {
  return core_->AnalyzePart(ctx, partID);
}

base::Result<std::optional<store::PartRef>> Scanner::ReidentifyPart(const base::Context& ctx, int64_t partID) {
  return core_->ReidentifyPart(ctx, partID);
}

}  // namespace orvo::scanner
