// The migration runner: numbered SQL files with Up and Down sections, applied in order on one
// connection and recorded in the table schema_migrations of the database itself.
//
// File layout (name "NNNN_short_name.sql", the number is the version):
//   -- +orvo NO TRANSACTION        (optional first marker: run the file outside a transaction)
//   -- +orvo Up
//   CREATE TABLE ...;              (a statement ends with ";" at the end of a line)
//   -- +orvo StatementBegin
//   CREATE TRIGGER ... BEGIN ...; END;   (passed whole: its own semicolons do not split it)
//   -- +orvo StatementEnd
//   -- +orvo Down
//   DROP TABLE ...;
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace orvo::db {

struct Migration {
  int64_t version = 0;
  std::string name;  // file name, e.g. "0003_library_management.sql"
  bool noTransaction = false;
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Receives the runner's reports: "OK   <file> (<time>)" for each applied file, other lines
// prefixed "migrate: ".
using MigrationReporter = std::function<void(std::string_view)>;

// Parses one file; the name gives the version.
base::Result<Migration> ParseMigration(std::string_view name, std::string_view text);
// The built-in files of one folder ("orvo" or "stats"), in ascending version order.
base::Result<std::vector<Migration>> EmbeddedMigrations(std::string_view folder);

// The database records a version past every file this program has.
inline constexpr base::Sentinel ErrSchemaNewer{"schema is newer than this program"};

// The highest version recorded (0 for a new database); creates the version table.
base::Result<int64_t> SchemaVersion(Conn& conn);
// Applies the Up sections of every file above the recorded version, up to target, in order.
// A file runs in one transaction unless marked otherwise; the first failure stops the run with
// "<file>: <cause>" and the database stays at the last version recorded. A database recorded
// past the newest file is left untouched (ErrSchemaNewer). Callers that may race another
// runner on the same file hold its migration lock (see OpenMigrated).
base::Result<void> MigrateUp(Conn& conn, const std::vector<Migration>& files, const MigrationReporter& report,
                             int64_t target = std::numeric_limits<int64_t>::max());
// Applies Down sections from the recorded version down to (not including) target.
base::Result<void> MigrateDown(Conn& conn, const std::vector<Migration>& files, const MigrationReporter& report,
                               int64_t target);

}  // namespace orvo::db
