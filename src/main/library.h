// The library side of the run command: the metadata matcher, the scanner, the metadata side
// over both and the scan services around them.
#pragma once

#include <optional>

#include "main/scan_services.h"
#include "provider/matcher.h"
#include "scanner/metadata.h"
#include "scanner/scanner.h"

namespace orvo::cmd {

struct Library {
  std::optional<provider::Matcher> matcher;  // absent without a metadata URL: matching is off
  std::optional<scanner::Scanner> scan;
  std::optional<scanner::Metadata> metadata;  // matching, refreshes and Fix Match over scan
  ScanServices scans;                         // the scan queue, the refresh workers and the folder watcher
};

struct Foundation;

// The metadata Matcher when a metadata URL is configured, the scanner with its hooks, and the
// metadata side over both.
void buildScanner(Foundation& f, Library& lib);

}  // namespace orvo::cmd
