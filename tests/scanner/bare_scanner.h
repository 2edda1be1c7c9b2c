// A scanner over an empty catalogue in a temporary folder, for tests of single stages that
// read no media.
#pragma once

#include <optional>

#include "db/open.h"
#include "pref_map.h"
#include "scanner/core.h"
#include "store/store.h"
#include "temp_dir.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"

namespace orvo::scanner {

struct BareScanner {
  orvo::testing::TempDir dir;
  db::Databases dbs = db::Open(dir / "orvo.db", dir / "stats.db").value();
  store::Store st{dbs.catalogue, dbs.stats};
  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  orvo::testing::PrefMap prefs;
  std::optional<Scanner> scanner;

  Deps deps() { return Deps{.Store = st, .Tools = tools, .Prefs = prefs}; }
  // The core of a scanner built from d.
  Core& build(Deps d) {
    scanner.emplace(std::move(d));
    return scanner->Core();
  }
  Core& build() { return build(deps()); }
};

}  // namespace orvo::scanner
