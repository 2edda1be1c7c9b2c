// How bus events become rows of the activity feed: the subscription filter, the mapping of one
// event to at most one row, and the readers of the loosely typed payload values.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.h"
#include "store/activity.h"

namespace orvo::activitylog {

// The title of a library, or none when it is unknown or cannot be read.
using LibraryTitle = std::function<std::optional<std::string>(int64_t libraryID)>;

// The subscription filter: every "activity" event, and "session.state" events whose state is
// "error". Runs on the publisher's thread under the bus lock.
bool Wanted(const events::Event& ev);

// The row an event makes, with At taken from the event's time (0 when it does not parse);
// none when the payload is no object or the kind makes no row.
std::optional<store::ActivityRow> RowFor(const events::Event& ev, const LibraryTitle& libraryTitle);

// The title of a finished analysis job.
std::string AnalysisTitle(std::string_view jobKind, std::string_view title);

// A payload number: integers as they are, doubles cut toward zero, text by its leading decimal
// digits (after blanks and a sign); anything else 0.
int64_t AsInt64(const boost::json::value* v);

// Unix milliseconds of "2026-03-07T09:05:03.042Z" (exactly three fraction digits, "Z" or a
// numeric zone); 0 when the text has another form.
int64_t EventMillis(std::string_view at);

}  // namespace orvo::activitylog
