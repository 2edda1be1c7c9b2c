/*
 * Turns the scanner's callbacks into JSON events on the bus. Each factory returns a closure that
 * holds the bus by reference, so the bus must outlive the hooks.
 */
#include "main/scan_hooks.h"
#include "events/names.h"

#include <boost/json/object.hpp>
#include <chrono>

namespace orvo::cmd {

scanner::ProgressFunc scanProgressHook(events::Bus& bus) {
  return [&bus](const scanner::Progress& p) {
    boost::json::object data{
        {"kind", "scan." + p.Stage}, {"libraryId", p.LibraryID}, {"done", p.Done}, {"total", p.Total}};
    if (!p.Item.empty()) data["item"] = p.Item;
    bus.Publish(events::kStatus, events::MakeData(std::move(data)));
  };
}

scanner::ItemEventFunc scanItemEventHook(events::Bus& bus) {
  return [&bus](const scanner::ItemEvent& ev) {
    boost::json::object data{{"kind", ev.Kind}, {"libraryId", ev.LibraryID}, {"title", ev.Title}};
    // Zero and empty text mean unset: the key is then left out, so readers must test for its
    // presence rather than for 0.
    if (ev.ItemID != 0) data["itemId"] = ev.ItemID;
    if (!ev.Detail.empty()) data["detail"] = ev.Detail;
    if (ev.MergedFrom != 0) data["mergedFrom"] = ev.MergedFrom;
    // The cast cuts to whole milliseconds: 1999.6 ms after the epoch becomes 1999.
    int64_t atMs = std::chrono::duration_cast<std::chrono::milliseconds>(ev.At.time_since_epoch()).count();
    bus.PublishAt(events::kActivity, atMs, events::MakeData(std::move(data)));
  };
}

std::function<void(int64_t, int64_t)> refreshStatusHook(events::Bus& bus) {
  return [&bus](int64_t libraryID, int64_t pending) {
    bus.Publish(events::kStatus, events::MakeData(boost::json::object{
                                     {"kind", "metadata.refresh"}, {"libraryId", libraryID}, {"pending", pending}}));
  };
}

}  // namespace orvo::cmd
