// Progress of the running job and the queue, as thinned "analysis.progress" status events and
// log lines, and the "analysis.finished" activity.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "analysis/job.h"
#include "analysis/service.h"
#include "base/text.h"
#include "events/bus.h"
#include "events/names.h"

namespace orvo::analysis {

namespace {

// Applies while the same job stays in the same state; a change of either is sent at once.
constexpr int64_t progressEveryMs = 250;
constexpr int64_t progressLogEveryMs = 1000;

}  // namespace

// Returns the event and a key made of the job and its state, by which heartbeat tells a real
// change from mere progress. It reads the queues and the running job, so the caller must hold mu_.
std::pair<boost::json::object, std::string> Service::progressPayload() const {
  boost::json::object p{{"kind", "analysis.progress"}};
  auto queued = static_cast<int64_t>(onAdd_.size() + backlog_.size());
  p["queued"] = queued;
  if (!running_) {
    // With jobs still queued the worker is only between two of them, so the payload is not marked
    // idle.
    if (queued == 0) p["idle"] = true;
    return {std::move(p), fmt::format("idle|{}", queued)};
  }
  const Job& j = *running_;
  std::string state = prog_.waiting ? "waiting" : "running";
  p["jobKind"] = j.kind;
  p["item"] = j.title;
  p["onAdd"] = j.OnAdd();
  p["libraryId"] = j.part.LibraryID;
  p["itemId"] = j.ItemID();
  // A season job stands for many parts, so it names no single one.
  if (j.season == 0) p["partId"] = j.part.PartID;
  p["state"] = state;
  if (prog_.startedMs > 0) p["startedAt"] = base::FormatRFC3339Millis(prog_.startedMs);
  // A negative percent or a total of zero means there is no such figure, and the field is left
  // out.
  if (prog_.percent >= 0) p["percent"] = prog_.percent;
  if (prog_.total > 0) {
    p["done"] = prog_.done;
    p["total"] = prog_.total;
  }
  return {std::move(p), j.key + "|" + state};
}

// The payload is built under mu_ but published and logged after the lock is released, so
// subscribers do not hold up the queue. Callers must not hold mu_.
void Service::heartbeat(bool force) {
  std::optional<boost::json::object> send;
  bool logDue = false;
  {
    std::lock_guard lock(mu_);
    auto [payload, key] = progressPayload();
    int64_t now = nowMs();
    if (force || !progSent_ || key != progKey_ || now - progAtMs_ >= progressEveryMs) {
      progSent_ = true;
      progKey_ = key;
      progAtMs_ = now;
      if (payload.contains("idle")) {
        lastProgress_.reset();
      } else {
        lastProgress_ = payload;
      }
      // The log has its own, slower clock, but a line is written only along with an event that is
      // sent.
      if (running_ && (!progLogged_ || now - progLogAtMs_ >= progressLogEveryMs)) {
        progLogged_ = true;
        progLogAtMs_ = now;
        logDue = true;
      }
      send = std::move(payload);
    }
  }
  if (!send) return;
  if (d_.Bus) d_.Bus->Publish(events::kStatus, events::MakeData(*send));
  if (logDue) logProgress(*send);
}

// Prefers percent, then done/total, then the state. The payload must be that of a running job or
// marked idle, as at() throws on a missing field.
void Service::logProgress(const boost::json::object& p) const {
  if (p.contains("idle")) return;
  auto text = [&](std::string_view key) { return std::string(p.at(key).as_string()); };
  std::string head = fmt::format("Analysis: {} of '{}'", text("jobKind"), text("item"));
  if (p.contains("percent")) {
    d_.Log.Verbose(fmt::format("{} {}%", head, p.at("percent").to_number<int64_t>()));
  } else if (p.contains("total")) {
    d_.Log.Verbose(
        fmt::format("{} {}/{}", head, p.at("done").to_number<int64_t>(), p.at("total").to_number<int64_t>()));
  } else {
    d_.Log.Verbose(fmt::format("{} {}", head, text("state")));
  }
}

void Service::Tick(const Job& job, int percent, int64_t done, int64_t total) {
  bool force = false;
  {
    std::lock_guard lock(mu_);
    // Compares addresses, so a late report from a job that is no longer running changes nothing.
    if (running_.get() != &job) return;
    // Figures that go down mean a new phase has begun, which is shown at once instead of being
    // thinned out.
    force = percent < prog_.percent || done < prog_.done;
    prog_.percent = percent;
    prog_.done = done;
    prog_.total = total;
  }
  heartbeat(force || (total > 0 && done >= total));
}

// Switching off sends nothing; the next heartbeat shows the running state.
void Service::setWaiting(bool on) {
  {
    std::lock_guard lock(mu_);
    prog_.waiting = on;
  }
  if (on) heartbeat(true);
}

std::optional<boost::json::object> Service::Progress() const {
  std::lock_guard lock(mu_);
  return lastProgress_;
}

void Service::finished(const Job& job, const Outcome& out) {
  // A job that found nothing is not announced as an activity.
  if (!d_.Bus || out.found <= 0) return;
  boost::json::object p{{"kind", "analysis.finished"}, {"libraryId", job.part.LibraryID},
                        {"title", job.title},          {"jobKind", job.kind},
                        {"detail", out.detail},        {"itemId", job.ItemID()}};
  if (job.season == 0) p["partId"] = job.part.PartID;
  d_.Bus->Publish(events::kActivity, events::MakeData(std::move(p)));
}

}  // namespace orvo::analysis
