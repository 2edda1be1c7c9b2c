// Subtitle answers the routes share: the problem of an OpenSubtitles failure.
#pragma once

#include "base/error.h"
#include "problem/problem.h"

namespace orvo::api {

// 503 for a client that is not set up (no key, no account, refused account), 429 for the quota
// (with its reset time as "HH:MM UTC") and the provider's rate limit, 502 for any other answer of
// the provider and for everything else (network, time limit, files).
problem::Problem osProblem(const base::Error& err);

}  // namespace orvo::api
