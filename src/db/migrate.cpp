/*
 * Turns embedded SQL files into ordered migrations and moves a database's schema forward or back
 * through them. EmbeddedMigrations parses and sorts the files of one folder, and its result is the
 * list that MigrateUp and MigrateDown walk, in opposite directions. Both read the highest recorded
 * version from the schema_migrations table first, then run the files on the far side of it through
 * Apply, which also keeps that table up to date. All steps of a run share the caller's one
 * connection, since BEGIN, the statements and COMMIT are sent as separate calls.
 */
#include "db/migrate.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "migrations.h"

namespace orvo::db {

namespace {

constexpr std::string_view markerPrefix = "-- +orvo ";

// Dropping '\r' lets markers and a closing ';' match in files with CRLF line ends. '\n' is not
// trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Rolls back a transaction that a failed file left open (ours, or its own explicit BEGIN).
void RollbackIfOpen(Conn& conn) {
  // Autocommit is off exactly while a transaction is open, and SQLite may already have rolled back
  // by itself after some errors. The result is dropped so that the caller reports the first error.
  if (!sqlite3_get_autocommit(conn.Handle())) (void)conn.ExecScript("ROLLBACK");
}

// Runs one section of a file and records (or forgets) its version.
base::Result<void> Apply(Conn& conn, const Migration& m, const std::vector<std::string>& statements, bool up) {
  auto fail = [&](const base::Error& e) {
    RollbackIfOpen(conn);
    return base::Fail(e.Wrap(m.name));
  };
  if (!m.noTransaction)
    if (auto r = conn.ExecScript("BEGIN"); !r) return fail(r.error());
  for (const auto& sql : statements)
    if (auto r = conn.ExecScript(sql); !r) return fail(r.error());
  // Written before COMMIT, so the schema change and its version row take effect together or not at
  // all.
  auto r = up ? conn.Exec("INSERT INTO schema_migrations(version, applied_at) VALUES (?, ?)", m.version, base::NowMs())
              : conn.Exec("DELETE FROM schema_migrations WHERE version = ?", m.version);
  if (!r) return fail(r.error());
  if (!m.noTransaction)
    if (auto c = conn.ExecScript("COMMIT"); !c) return fail(c.error());
  return {};
}

std::string Took(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::microseconds>(d));
}

}  // namespace

// Reads the text line by line, gathering lines in current until a statement ends, then moves it to
// the list of the section in force. The first malformed line or name fails the whole file.
base::Result<Migration> ParseMigration(std::string_view name, std::string_view text) {
  Migration m;
  m.name = std::string(name);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits >= name.size() || name[digits] != '_' || !name.ends_with(".sql"))
    return base::Fail(fmt::format("migration {}: name is not NNNN_name.sql", name));
  // Leading zeros don't count: "0012_tags.sql" has four digits and gives version 12.
  m.version = std::stoll(std::string(name.substr(0, digits)));

  enum class Section { None, Up, Down } section = Section::None;
  bool inBlock = false;
  std::string current;
  auto flush = [&](std::vector<std::string>& into) {
    if (!Trim(current).empty()) into.push_back(current);
    current.clear();
  };
  std::size_t pos = 0;
  int lineNo = 0;
  // With <=, a text ending in '\n' yields one last empty line, after which pos is size + 1 and the
  // loop ends.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    std::string_view t = Trim(line);
    if (t.starts_with(markerPrefix)) {
      std::string_view marker = Trim(t.substr(markerPrefix.size()));
      if (marker == "Up") {
        section = Section::Up;
      } else if (marker == "Down") {
        if (!Trim(current).empty()) return base::Fail(fmt::format("{}:{}: statement without ';'", name, lineNo));
        section = Section::Down;
      } else if (marker == "StatementBegin") {
        inBlock = true;
      } else if (marker == "StatementEnd") {
        if (!inBlock) return base::Fail(fmt::format("{}:{}: StatementEnd without StatementBegin", name, lineNo));
        inBlock = false;
        // Inside a block only this marker ends the statement, so a trigger body may hold lines
        // ending in ';'.
        flush(section == Section::Up ? m.up : m.down);
      } else if (marker == "NO TRANSACTION") {
        // Holds for the whole file, Up and Down alike, wherever the marker stands.
        m.noTransaction = true;
      } else {
        return base::Fail(fmt::format("{}:{}: unknown marker {}", name, lineNo, base::Quote(marker)));
      }
      continue;
    }
    if (section == Section::None) continue;
    // Blank and comment lines are dropped only between statements; within one they are kept as
    // written.
    if (!inBlock && current.empty() && (t.empty() || t.starts_with("--"))) continue;
    current.append(line);
    current.push_back('\n');
    if (!inBlock && t.ends_with(';')) flush(section == Section::Up ? m.up : m.down);
  }
  if (inBlock) return base::Fail(fmt::format("{}: StatementBegin without StatementEnd", name));
  if (!Trim(current).empty()) return base::Fail(fmt::format("{}: last statement without ';'", name));
  if (m.up.empty()) return base::Fail(fmt::format("{}: no Up section", name));
  return m;
}

base::Result<std::vector<Migration>> EmbeddedMigrations(std::string_view folder) {
  std::vector<Migration> out;
  std::string prefix = std::string(folder) + "/";
  for (std::string_view path : EmbeddedNames()) {
    if (!path.starts_with(prefix)) continue;
    auto m = ParseMigration(path.substr(prefix.size()), *EmbeddedFile(path));
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  // Sorted by number, as names would put "10_b.sql" before "9_a.sql". MigrateUp relies on the last
  // entry being the highest version.
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      return base::Fail(fmt::format("migrations {} and {} share a version", out[i - 1].name, out[i].name));
  return out;
}

base::Result<int64_t> SchemaVersion(Conn& conn) {
  if (auto r = conn.ExecScript("CREATE TABLE IF NOT EXISTS schema_migrations ("
                               "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !r)
    return base::Fail(r.error());
  int64_t version = 0;
  // MAX over an empty table is NULL, so a fresh database reports 0.
  auto st = conn.Query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!st) return base::Fail(st.error());
  if (auto r = st->One([&](const Row& row) { version = row.Int64(0); }); !r) return base::Fail(r.error());
  return version;
}

base::Result<void> MigrateUp(Conn& conn, const std::vector<Migration>& files, const MigrationReporter& report,
                             int64_t target) {
  auto current = SchemaVersion(conn);
  if (!current) return base::Fail(current.error());
  if (!files.empty() && *current > files.back().version)
    return base::Fail(base::Error(
        fmt::format("schema version {} is newer than this program knows ({})", *current, files.back().version),
        &ErrSchemaNewer));
  int applied = 0;
  for (const auto& m : files) {
    // Compared with the highest recorded version only: with 5 recorded, a file numbered 4 is
    // passed over even if it never ran.
    if (m.version <= *current || m.version > target) continue;
    auto start = std::chrono::steady_clock::now();
    // Each file commits separately, so a failure keeps the files before it applied.
    if (auto r = Apply(conn, m, m.up, true); !r) return r;
    ++applied;
    if (report) report(fmt::format("OK   {} ({})", m.name, Took(start)));
  }
  if (applied == 0 && report) report(fmt::format("migrate: no migrations to run. current version: {}", *current));
  return {};
}

base::Result<void> MigrateDown(Conn& conn, const std::vector<Migration>& files, const MigrationReporter& report,
                               int64_t target) {
  auto current = SchemaVersion(conn);
  if (!current) return base::Fail(current.error());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const Migration& m = *it;
    // Newest first, with target itself kept: from version 4 to target 2, files 4 and 3 are undone.
    // A file without Down statements only loses its version row.
    if (m.version > *current || m.version <= target) continue;
    auto start = std::chrono::steady_clock::now();
    if (auto r = Apply(conn, m, m.down, false); !r) return r;
    if (report) report(fmt::format("OK   {} ({})", m.name, Took(start)));
  }
  return {};
}

}  // namespace orvo::db
