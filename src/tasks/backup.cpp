// The two database tasks: online backups by VACUUM INTO, and compaction in place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/folders.h"
#include "store/maintenance.h"
#include "store/store.h"
#include "tasks/backup_dir.h"
#include "tasks/bodies.h"
#include "tasks/dir_entries.h"
#include "tasks/schedule.h"

namespace orvo::tasks {

namespace {

using namespace std::chrono_literals;

// Room beyond the two databases that a backup asks of the file system.
constexpr int64_t BackupHeadroom = 256LL << 20;
// Counted per database, and the copy just made is one of the three.
constexpr int BackupsKept = 3;
// Compared with a ".tmp" file's last write, so a copy that is still growing is left alone.
constexpr auto StaleTmpAge = 24h;

// An empty range passes, so callers have to check the length themselves, as isBackupName does.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Creates the copy's ".tmp" file empty and private, so the copy never exists with wider rights
// (backups hold grants and account data); VACUUM INTO accepts an empty file.
base::Result<void> createPrivate(const std::string& path) {
  // O_EXCL makes the open fail when the name is taken, which is why backupOne unlinks a leftover
  // first; O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // The umask can narrow the mode given to open, so fchmod sets exactly 0600. errno is kept before
  // close can overwrite it.
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  ::close(fd);
  if (err) return base::Fail(base::PathError("chmod", path, err));
  return {};
}

// One database copied into dir/name through name + ".tmp"; a failure leaves no file behind.
base::Result<void> backupOne(const base::Context& ctx, store::Store& st, store::Database which,
                             const std::string& prefix, const std::string& dir, const std::string& name) {
  std::string final = dir + "/" + name;
  // The temporary name lies in the same folder, so the rename below stays within one file system.
  std::string tmp = final + ".tmp";
  ::unlink(tmp.c_str());
  std::optional<base::Error> failed;
  // The snapshot runs only once the private file exists; an error from either step takes the same
  // path, which unlinks and adds the database's name.
  if (auto made = createPrivate(tmp); !made) failed = made.error();
  else if (auto copied = st.SnapshotInto(ctx, which, tmp); !copied) failed = copied.error();
  if (failed) {
    ::unlink(tmp.c_str());
    return base::Fail(failed->Wrap("backing up " + prefix + ".db"));
  }
  // rename replaces an earlier copy of the same day in one step, so that copy stays whole until
  // the new one is complete.
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error(fmt::format("rename {} {}: {}", tmp, final, base::ErrnoText(err)), nullptr, err));
  }
  (void)base::SyncDir(dir);
  return {};
}

// "YYYY-MM-DD" of the local date.
std::string localDate(const Clock& clock) {
  std::tm t = clock.Local(clock.NowMs());
  // tm counts years from 1900 and months from 0: 124, 2 and 5 give "2024-03-05". The zero padding
  // lets pruneBackups sort names as dates.
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// One database compacted; its summary "label before → after".
base::Result<std::string> optimizeOne(const base::Context& ctx, store::Store& st, store::Database which,
                                      const std::string& label, const std::string& path) {
  // Read before Compact, which changes the file in place.
  int64_t before = dbSizeOnDisk(path);
  auto deferred = st.Compact(ctx, which);
  if (!deferred) return base::Fail(deferred.error().Wrap(label));
  std::string summary = fmt::format("{} {} → {}", label, fmtBytes(before), fmtBytes(dbSizeOnDisk(path)));
  // A deferred checkpoint is still a success and only adds a note.
  if (*deferred) summary += " (checkpoint deferred)";
  return summary;
}

}  // namespace

// Checks the shape, not the calendar: "orvo-2024-03-05.db" leaves "2024-03-05.db", 10 date
// characters plus 3 for ".db". The size test comes first so the indexing after it stays in range.
// pruneBackups and removeStaleTmp delete by this answer, so loosening it widens what they remove.
bool isBackupName(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("orvo-")) rest = name.substr(5);
  else if (name.starts_with("stats-")) rest = name.substr(6);
  else return false;
  // YYYY-MM-DD.db
  return rest.size() == 13 && allDigits(rest.substr(0, 4)) && rest[4] == '-' && allDigits(rest.substr(5, 2)) &&
         rest[7] == '-' && allDigits(rest.substr(8, 2)) && rest.substr(10) == ".db";
}

int pruneBackups(const std::string& dir) {
  auto entries = readDir(dir);
  if (!entries) return 0;
  std::map<std::string, std::vector<std::string>> byDatabase;
  for (const auto& e : *entries) {
    if (e.IsDir || !isBackupName(e.Name)) continue;
    // The text before the first dash, "orvo" or "stats", is the key, so copies of one database
    // never push out those of the other.
    byDatabase[e.Name.substr(0, e.Name.find('-'))].push_back(e.Name);
  }
  int removed = 0;
  for (auto& [prefix, names] : byDatabase) {
    // Newest first: with five names, indexes 3 and 4 are the oldest two and go.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = BackupsKept; i < names.size(); ++i)
      if (::unlink((dir + "/" + names[i]).c_str()) == 0) ++removed;
  }
  return removed;
}

void removeStaleTmp(const std::string& dir, int64_t nowMs) {
  auto entries = readDir(dir);
  if (!entries) return;
  int64_t cutoff = nowMs - std::chrono::milliseconds(StaleTmpAge).count();
  for (const auto& e : *entries) {
    // Dropping the 4 characters of ".tmp" leaves a name that must itself be a backup name, so
    // other temporary files stay.
    if (e.IsDir || !e.Name.ends_with(".db.tmp") || !isBackupName(e.Name.substr(0, e.Name.size() - 4))) continue;
    std::string path = dir + "/" + e.Name;
    auto info = statPath(path);
    if (info && info->ModMs < cutoff) ::unlink(path.c_str());
  }
}

int64_t dbSizeOnDisk(const std::string& path) {
  int64_t total = 0;
  // In WAL mode, committed pages can still sit in the "-wal" file, so the main file alone may
  // understate the size.
  for (const auto& p : {path, path + "-wal"})
    if (auto info = statPath(p)) total += info->Size;
  return total;
}

base::Result<Result> RunBackup(const base::Context& ctx, const Env& env) {
  const std::string& dir = env.BackupDir;
  // Comes first because it creates a missing folder, which the steps below rely on.
  if (auto ok = ProbeDir(dir); !ok) return base::Fail(fmt::format("backup directory {} {}", dir, ok.error().Message()));
  removeStaleTmp(dir, env.Clock.NowMs());

  int64_t need = dbSizeOnDisk(env.DBPath) + dbSizeOnDisk(env.StatsDBPath) + BackupHeadroom;
  int64_t free = env.DiskFree(dir).freeBytes;
  // Databases of 600 and 100 MiB need 956 MiB with the headroom. Only a positive reading can stop
  // the run; zero or less lets it go on.
  if (free > 0 && free < need) {
    return base::Fail(
        fmt::format("not enough free space in {} (need about {}, have {})", dir, fmtBytes(need), fmtBytes(free)));
  }

  // Read once, so both copies carry the same date even when the run passes midnight.
  std::string date = localDate(env.Clock);
  int64_t total = 0;
  std::vector<std::string> names;
  for (auto [prefix, which] : {std::pair<std::string, store::Database>{"orvo", store::Database::Catalogue},
                               {"stats", store::Database::Stats}}) {
    std::string name = prefix + "-" + date + ".db";
    // Returning here skips the pruning, so a failed run costs no older backup; a catalogue copy
    // already finished stays.
    if (auto r = backupOne(ctx, env.Store, which, prefix, dir, name); !r) return base::Fail(r.error());
    if (auto info = statPath(dir + "/" + name)) total += info->Size;
    names.push_back(std::move(name));
  }
  int removed = pruneBackups(dir);
  std::string detail = fmt::format("{}, {} ({}) in {}", names[0], names[1], fmtBytes(total), dir);
  if (removed > 0) detail += fmt::format(" · {} old removed", removed);
  return Result{detail};
}

base::Result<Result> runOptimize(const base::Context& ctx, const Env& env) {
  // The databases are compacted one after the other; an error in the first leaves the second
  // untouched.
  auto catalogue = optimizeOne(ctx, env.Store, store::Database::Catalogue, "orvo.db", env.DBPath);
  if (!catalogue) return base::Fail(catalogue.error());
  auto stats = optimizeOne(ctx, env.Store, store::Database::Stats, "stats.db", env.StatsDBPath);
  if (!stats) return base::Fail(stats.error());
  return Result{*catalogue + " · " + *stats};
}

}  // namespace orvo::tasks
