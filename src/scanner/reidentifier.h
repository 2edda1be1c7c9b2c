// Plays that find their part's file changed since its scan have that one file identified again at
// once, on workers of their own beside the scan queue, so that no scan, waiting or running, of
// any library stands in front of them. Presses of one part share one attempt; a part whose file
// could not be identified a moment ago is answered so at once; attempts at once are bounded per
// library and in all, and so are the presses that wait for them, so plays can neither hold the
// server's request threads nor keep its disks busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scanner/scanner.h"
#include "store/analysis_planning.h"

namespace orvo::scanner {

struct ReidentifyLimits {
  int PerLibrary = 2;  // attempts at once in one library
  int Total = 4;       // attempts at once in all, each on a worker of its own
  int Waiting = 16;    // presses waiting for attempts, in all
  // An attempt that failed (but for finding the file gone) answers the presses of its part for
  // this long without a new attempt.
  std::chrono::milliseconds FailedFor{2000};
};

class Reidentifier {
 public:
  // Parts whose files were probed and recorded afresh, for the analysis service.
  using PartsChanged = std::function<void(const std::vector<store::PartRef>& parts)>;

  Reidentifier(Scanner& scanner, PartsChanged onChanged, ReidentifyLimits limits = {});
  Reidentifier(const Reidentifier&) = delete;
  Reidentifier& operator=(const Reidentifier&) = delete;

  // Runs the attempts until ctx ends; those not begun by then fail with its error, and none is
  // taken afterwards.
  void Run(const base::Context& ctx);
  // Has the part's file (of that library) identified again for a play and waits for it, at most
  // limit. Errors: the attempt's (Scanner::ReidentifyPart), also the one of an attempt that failed
  // a moment ago; ErrPartUnsettled when the bounds leave no room for it, when it has not ended
  // within limit (it goes on and records what it finds), or once Run has ended.
  base::Result<void> Reidentify(const base::Context& ctx, int64_t partID, int64_t libraryID,
                                std::chrono::milliseconds limit);

 private:
  struct Attempt {
    int64_t partID = 0;
    int64_t libraryID = 0;
    bool ended = false;
    std::optional<base::Error> err{};
    std::chrono::steady_clock::time_point endedAt{};
  };

  // One worker: takes the attempts in turn until ctx ends.
  void work(const base::Context& ctx);
  void endLocked(Attempt& a, std::optional<base::Error> err);

  Scanner& scanner_;
  PartsChanged onChanged_;
  const ReidentifyLimits limits_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // an attempt queued or ended
  bool open_ = true;                // attempts are taken: Run has not ended
  // The attempts of each part not yet ended, and those that failed within FailedFor.
  std::map<int64_t, std::shared_ptr<Attempt>> byPart_;
  std::deque<std::shared_ptr<Attempt>> queued_;
  std::map<int64_t, int> perLibrary_;  // attempts not yet ended, by library
  int active_ = 0;                     // attempts not yet ended
  int waiting_ = 0;                    // presses waiting
};

}  // namespace orvo::scanner
