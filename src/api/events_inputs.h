// What the events socket takes from the run command: its time limits, and the analysis
// service's progress for its snapshot.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>

namespace orvo::api {

// The time limits of the events socket; tests shorten them.
struct EventsTiming {
  std::chrono::milliseconds authLimit{5000};    // for the first message
  std::chrono::milliseconds writeLimit{10000};  // per frame
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds pongLimit{10000};
};

// The analysis service's last progress payload; an empty object while it is idle.
using AnalysisProgressFn = std::function<boost::json::object()>;

}  // namespace orvo::api
