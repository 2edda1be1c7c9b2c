// The errors of the OpenSubtitles client. Callers tell five groups apart: not set up (no key,
// no account, refused account), the quota, the provider's rate limit, another answer of the
// provider (UpstreamError), and anything else (network, time limit, files).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvo::opensubtitles {

inline constexpr base::Sentinel ErrNoAPIKey{"opensubtitles: no API key configured"};
inline constexpr base::Sentinel ErrNoAccountCredentials{"opensubtitles: no account credentials"};
inline constexpr base::Sentinel ErrInvalidCredentials{"opensubtitles: invalid credentials"};
inline constexpr base::Sentinel ErrRateLimited{"opensubtitles: rate limited"};

// The download quota is used up.
struct QuotaError {
  int64_t Remaining = 0;
  int64_t ResetAtMs = 0;  // Unix ms of the reset; 0 when the provider named none
};
inline constexpr base::Sentinel ErrQuota{"opensubtitles: download quota exhausted"};

// Any other answer of the provider that is no success.
struct UpstreamError {
  int Status = 0;
  std::string Message;
};
inline constexpr base::Sentinel ErrUpstream{"opensubtitles: upstream error"};

base::Error NewQuotaError(int64_t remaining, int64_t resetAtMs);
base::Error NewUpstreamError(int status, std::string message);

}  // namespace orvo::opensubtitles
