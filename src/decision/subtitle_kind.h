// Subtitle kinds: text subtitles can be converted and sent as files, image subtitles can only be
// drawn by the player or burned into the picture.
#pragma once

#include <string_view>

namespace orvo::decision {

// "text", "image", or empty for a codec of neither kind (exact codec names).
std::string_view ClassifySubtitle(std::string_view codec);
bool IsTextSubtitle(std::string_view codec);
bool IsImageSubtitle(std::string_view codec);

}  // namespace orvo::decision
