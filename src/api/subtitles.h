// Subtitle pieces the routes share: the problem of an OpenSubtitles failure, the problem of a
// subtitle the server does not read, and the list of a part's text subtitles that players fetch
// as WebVTT.
#pragma once

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "problem/problem.h"
#include "store/item_rows.h"

namespace orvo::api {

// 503 for a client that is not set up (no key, no account, refused account), 429 for the quota
// (with its reset time as "HH:MM UTC") and the provider's rate limit, 502 for any other answer of
// the provider and for everything else (network, time limit, files).
problem::Problem osProblem(const base::Error& err);

// The answer to a subtitle the server does not read, the same for its WebVTT and for burning it
// in: 404 "Not a subtitle file the server reads" for one of another format
// (transcode::ErrInputFormat), 404 naming the limit for one larger than the server reads
// (transcode::ErrSubtitleTooLarge); none for any other error.
std::optional<problem::Problem> subtitleRefusal(const base::Error& err);

// The part's text subtitle streams in stream order, each with its display label and its WebVTT
// URL carrying the part token; never null.
boost::json::array sidecarSubtitles(const store::PartRow& part, std::string_view token);
// The display label of a subtitle stream: its title, else its language, else "Track <index>",
// with " (forced)" and " (SDH)" marks the title does not already carry.
std::string subtitleLabel(const store::StreamRow& s);

}  // namespace orvo::api
