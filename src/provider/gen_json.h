// Decoding of the metadata service's JSON records. Unknown keys are ignored, null reads as
// absent, a value of the wrong kind or a date not written as YYYY-MM-DD fails the whole record.
#pragma once

#include <string_view>

#include "base/error.h"
#include "provider/gen_records.h"

namespace orvo::provider::gen {

base::Result<MatchResponse> decodeMatchResponse(std::string_view body);
base::Result<Metadata> decodeMetadata(std::string_view body);
base::Result<ChildrenPage> decodeChildrenPage(std::string_view body);
base::Result<ImagesResponse> decodeImagesResponse(std::string_view body);
base::Result<Problem> decodeProblem(std::string_view body);
base::Result<ProviderDescriptor> decodeProviderDescriptor(std::string_view body);

// True for "YYYY-MM-DD" with a real calendar day (four-digit year, two-digit month and day).
bool isDate(std::string_view text);

}  // namespace orvo::provider::gen
