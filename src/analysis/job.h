// A unit of analysis work and the backlog batch it may belong to (shared by the service's
// files; not part of its interface).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "analysis/service.h"
#include "base/context.h"
#include "base/error.h"
#include "store/analysis_planning.h"

namespace orvo::analysis {

// One RunBacklog call: counts each of its jobs as finished exactly once, and signals when the
// last one is.
struct Service::Batch {
  Batch(base::Context c, std::string k, int64_t jobs) : ctx(std::move(c)), kind(std::move(k)), remaining(jobs) {}

  // One job finished; out adds its counts (null: dropped or cancelled, no counts).
  void Finish(const Outcome* out) {
    {
      std::lock_guard lock(mu);
      if (out) {
        sum.Done += out->done;
        sum.Failed += out->failed;
        sum.Skipped += out->skipped;
      }
      if (--remaining > 0 || closed) return;
      closed = true;
    }
    cv.notify_all();
  }
  analysis::Summary Summary() {
    std::lock_guard lock(mu);
    return sum;
  }

  const base::Context ctx;  // the caller's; when it ends, the batch's jobs are dropped or aborted
  const std::string kind;
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t remaining;
  analysis::Summary sum;
  bool closed = false;
};

struct Service::Job {
  std::string key;  // "part:<id>:<kind>" or "season:<id>:<kind>"
  std::string kind;
  store::PartRef part;  // a season job: its first planned episode part
  int64_t season = 0;   // the season's item id for a season job
  std::string title;
  bool force = false;
  std::shared_ptr<Batch> batch;  // absent for on-add work
  bool promoted = false;         // a backlog job moved into the on-add band

  bool OnAdd() const { return !batch || promoted; }
  // The item a job reports: the season for a season job, else the part's item.
  int64_t ItemID() const { return season > 0 ? season : part.ItemID; }
};

// Removes a path with everything inside it; failures are ignored.
void removeAll(const std::string& path);

// Publishes a finished work folder under the published name, replacing the old folder. On
// failure the work folder is removed and the old folder stays.
base::Result<void> publishFolder(const std::string& work, const std::string& published);

// The width and height of a JPEG file, from its frame header.
base::Result<std::pair<int, int>> imageSize(const std::string& path);

}  // namespace orvo::analysis
