// The cloud's typed failure: every answer outside 2xx becomes an APIError, carried inside a
// base::Error of kind ErrAPI so that it survives wrapping ("exchange assertion: %w").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::cloud {

inline constexpr base::Sentinel ErrAPI{"cloud: API error"};

struct APIError {
  int Status = 0;      // the HTTP status, or a numeric "status" of the answer body
  std::string Code;    // "code"; "unknown" when the body names none
  std::string Title;   // "title"; the status's standard reason text when the body names none
  std::string Detail;  // "detail"

  // "cloud 404 not_found: Not Found — no such server" (the " — " part only with a detail).
  std::string Text() const;
};

// The APIError of an answer with the given status and body: the defaults, overlaid by the
// body's "status", "code", "title" and "detail" when the body decodes as a JSON object.
APIError APIErrorOf(int status, std::string_view body);

base::Error ToError(APIError e);
// The APIError inside err (wrapped or not); nullptr when err is no cloud answer.
const APIError* AsAPIError(const base::Error& err);

}  // namespace orvo::cloud
