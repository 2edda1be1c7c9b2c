// The real parts that play a scanned film library through the API server: the scanner with
// ffprobe, the identification of played files again on its workers, the transcode manager with
// ffmpeg and the client profiles, wired into a fixture's services before it serves.
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "decision/registry.h"
#include "scanner/reidentifier.h"
#include "scanner/scanner.h"
#include "store/library.h"
#include "store/prefs.h"
#include "toolrun/process.h"
#include "toolrun/runner.h"
#include "transcode/manager.h"

namespace orvo::api::testing {

struct PlaybackParts {
  ~PlaybackParts() { running.Cancel(); }

  toolrun::Spawner spawner;
  toolrun::Runner tools{spawner, std::nullopt};
  std::optional<store::StorePrefs> prefs;
  std::optional<scanner::Scanner> scan;
  // Every press makes an attempt of its own: no failure is remembered.
  std::optional<scanner::Reidentifier> reidentifier;
  std::optional<transcode::Manager> manager;
  std::optional<decision::Registry> profiles;
  base::Context running = base::Context().WithCancel();
  std::jthread reidentifying;  // the reidentifier's workers, until running ends

  // Builds the parts over f's store and data folder and hands them to f's services.
  void wire(APIFixture& f);
  // A film library over that folder, scanned once; none when creating or scanning it failed.
  std::optional<store::Library> scanFilms(APIFixture& f, const std::string& folder);
};

}  // namespace orvo::api::testing
