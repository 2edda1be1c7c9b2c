/*
 * Housekeeping of the server: moving an old name setting into the configuration file, keeping the
 * browse counts prepared, and removing subtitle directories whose part is gone. The functions do
 * not depend on each other. Failures do not reach the caller; where a later run or round can
 * repeat the work, the state is left as it was.
 */
#include "main/chores.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "base/text.h"
#include "prefs/keys.h"
#include "store/catalogue_reads.h"
#include "store/catalogue_writes.h"
#include "store/server_state_store.h"

namespace orvo::cmd {

namespace fs = std::filesystem;

void migrateFriendlyName(const base::Context& ctx, config::Config& cfg, store::ServerStateStore& st,
                         const base::Logger& log) {
  auto legacy = st.CloudState(ctx, prefs::RowKey(prefs::kFriendlyName.key));
  if (!legacy || legacy->empty()) return;
  // When the names already agree, only the old row is cleared. The row is emptied after the
  // configuration has taken the name, so a failure in between does not lose it.
  if (*legacy != cfg.ServerName()) {
    if (auto r = cfg.SetServerName(*legacy); !r) {
      log.Warn("friendlyName migration failed", {base::Err(r.error())});
      return;  // the row stays, so the next start tries again
    }
    log.Info("migrated friendlyName pref into config.toml", {{"name", *legacy}});
  }
  if (auto r = st.SetCloudState(ctx, prefs::RowKey(prefs::kFriendlyName.key), ""); !r)
    log.Warn("clearing legacy friendlyName pref failed", {base::Err(r.error())});
}

void keepBrowseCounts(const base::Context& ctx, store::CatalogueReads& st, const base::Logger& log) {
  std::optional<uint64_t> prepared;
  do {
    // Read before preparing: a change that arrives during PrepareBrowse leaves prepared behind the
    // new generation, and the next round prepares again.
    const uint64_t generation = st.CatalogueGeneration();
    // In a do-while loop, continue goes to the condition, so the one-second sleep still happens.
    // An empty prepared equals no generation, so the first round does the work.
    if (prepared == generation) continue;
    if (auto r = st.PrepareBrowse(ctx); r) prepared = generation;
    else if (!ctx.Done()) log.Warn("browse counts not prepared", {base::Err(r.error())});
  } while (ctx.Sleep(std::chrono::seconds(1)));
}

void sweepManagedSubtitles(const base::Context& ctx, const config::Config& cfg, store::CatalogueWrites& st,
                           const base::Logger& log) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The listing is completed before anything is removed, so deletions cannot disturb the
  // iteration.
  for (fs::directory_iterator it(base::JoinPath(cfg.AssetsDir(), "subtitles"), ec), end; !ec && it != end;
       it.increment(ec))
    entries.push_back(*it);
  // A missing directory or a listing that broke off ends the sweep with nothing removed.
  if (ec) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& entry : entries) {
    if (ctx.Done()) return;
    std::error_code typeErr;
    // symlink_status does not follow links, so a link to a directory is skipped.
    if (entry.symlink_status(typeErr).type() != fs::file_type::directory) continue;
    auto partID = base::ParseDecimal(entry.path().filename().string());
    if (!partID) continue;
    auto exists = st.PartExists(ctx, *partID);
    // Only a definite "no such part" leads to removal; a failed query keeps the directory.
    if (!exists || *exists) continue;
    std::error_code rmErr;
    fs::remove_all(entry.path(), rmErr);
    if (!rmErr) log.Info("swept orphaned subtitle dir", {{"part", *partID}});
  }
}

}  // namespace orvo::cmd
