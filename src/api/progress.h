// Helpers of the playback progress routes that other parts of the API share.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace orvo::api {

// "" for exactly 1, "s" for any other count (0 and negative ones too): "minute%s".
std::string plural(int64_t n);

// A stream choice of a body: (value, present, ok). Absent: not present; JSON null: present and
// cleared; an integer not below minimum: that value; anything else is not ok.
std::tuple<std::optional<int64_t>, bool, bool> streamIndexField(const boost::json::value* raw, int64_t minimum);

}  // namespace orvo::api
