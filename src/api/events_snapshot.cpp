// The snapshot an events socket starts with: the scan queue's running, held and waiting work,
// the metadata refreshes in flight and pending, and the analysis service's progress.
#include <boost/json/value.hpp>

#include "api/events_routes.h"
#include "api/reply.h"
#include "base/text.h"
#include "events/event.h"
#include "events/names.h"
#include "scanner/refresher.h"
#include "scanqueue/queue.h"
#include "store/metadata_store.h"

namespace orvo::api {

namespace {

// A time key is left out when the time is not set.
void putTime(boost::json::object& m, std::string_view key, int64_t unixMs) {
  if (unixMs > 0) m.emplace(key, base::FormatRFC3339Millis(unixMs));
}

int64_t unixMsOrZero(std::chrono::system_clock::time_point t) {
  // A default-constructed time point means "not set" and becomes 0, which putTime then leaves out.
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Runs as blocking work after the socket has subscribed, so a change made meanwhile can show up
// both here and as a live event. The frames are all activity or status events, which Visibility
// keeps for owners; other users' sockets go straight to "ready".
std::vector<events::Event> EventsRoutes::snapshotFrames(const base::Context& ctx) const {
  // Taken once, so all frames of one snapshot carry the same time however long the reads below
  // take.
  std::string at = base::FormatRFC3339Millis(base::NowMs());
  std::vector<events::Event> frames;
  auto add = [&](std::string_view type, boost::json::object m) {
    frames.push_back(events::Event{std::string(type), at, true, events::MakeData(SortedObject(m))});
  };

  if (snapshot_.scanQueue) {
    auto state = snapshot_.scanQueue->State();
    if (const auto& run = state.Running) {
      // An item id above 0 marks the refresh of a single item; otherwise the job is a scan of the
      // library.
      if (run->ItemID > 0) {
        boost::json::object m{{"kind", "refresh.started"},
                              {"libraryId", run->LibraryID},
                              {"libraryTitle", run->LibraryTitle},
                              {"itemId", run->ItemID},
                              {"itemTitle", run->ItemTitle}};
        putTime(m, "startedAt", run->StartedAt);
        add(events::kActivity, std::move(m));
      } else {
        boost::json::object m{{"kind", "scan.started"},
                              {"libraryId", run->LibraryID},
                              {"reason", run->Reason},
                              {"libraryTitle", run->LibraryTitle}};
        putTime(m, "startedAt", run->StartedAt);
        add(events::kActivity, std::move(m));
      }
      // Progress is sent for library scans only, as a status frame after the activity frame that
      // announces the scan. The stage becomes part of the kind: a stage "x" gives "scan.x".
      if (run->ItemID == 0 && run->Progress) {
        boost::json::object m{{"kind", "scan." + run->Progress->Stage},
                              {"libraryId", run->LibraryID},
                              {"done", run->Progress->Done},
                              {"total", run->Progress->Total}};
        if (!run->Progress->Item.empty()) m.emplace("item", run->Progress->Item);
        add(events::kStatus, std::move(m));
      }
    }
    // Independent of the running job: a held library gets its own frame whether or not something
    // runs.
    if (const auto& hold = state.Draining) {
      boost::json::object m{
          {"kind", "scan.refreshing"}, {"libraryId", hold->LibraryID}, {"libraryTitle", hold->LibraryTitle}};
      putTime(m, "startedAt", hold->Since);
      add(events::kActivity, std::move(m));
    }
    // The position is the zero-based index in the one queue that scans and refreshes share: a
    // waiting scan followed by a waiting refresh get 0 and 1.
    for (std::size_t i = 0; i < state.Pending.size(); ++i) {
      const auto& job = state.Pending[i];
      if (job.ItemID > 0) {
        add(events::kActivity, {{"kind", "refresh.queued"},
                                {"libraryId", job.LibraryID},
                                {"itemId", job.ItemID},
                                {"itemTitle", job.ItemTitle},
                                {"position", int64_t(i)}});
      } else {
        add(events::kActivity,
            {{"kind", "scan.queued"}, {"libraryId", job.LibraryID}, {"position", int64_t(i)}, {"reason", job.Reason}});
      }
    }
  }

  if (snapshot_.refresher) {
    for (const auto& f : snapshot_.refresher->InFlight()) {
      boost::json::object m{
          {"kind", "metadata.updating"}, {"libraryId", f.LibraryID}, {"itemId", f.ItemID}, {"title", f.Title}};
      // This time is a clock time point, unlike the queue's millisecond values, so it is converted
      // first.
      putTime(m, "startedAt", unixMsOrZero(f.Since));
      add(events::kActivity, std::move(m));
    }
    // When the counts cannot be read, their frames are left out and the rest of the snapshot still
    // goes out.
    if (auto counts = snapshot_.metadata.PendingRefreshCounts(ctx)) {
      for (const auto& [library, pending] : *counts)
        add(events::kStatus, {{"kind", "metadata.refresh"}, {"libraryId", library}, {"pending", pending}});
    }
  }

  // An empty std::function would throw when called, so its presence is tested first.
  if (snapshot_.analysisProgress) {
    auto progress = snapshot_.analysisProgress();
    // The payload is passed on as the service gave it, without add and its key sorting; an idle
    // service's empty object makes no frame.
    if (!progress.empty())
      frames.push_back(
          events::Event{events::kStatus, at, true, events::MakeData(boost::json::value(std::move(progress)))});
  }
  return frames;
}

}  // namespace orvo::api
