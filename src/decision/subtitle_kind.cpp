/*
 * Sorts subtitle codecs into text and image kinds by looking them up in two fixed lists, on which
 * both predicates rely.
 */
#include "decision/subtitle_kind.h"

#include <algorithm>
#include <array>

namespace orvo::decision {

namespace {

constexpr std::array<std::string_view, 10> textCodecs = {"ass",    "srt",    "ssa",      "sami",     "text",
                                                         "subrip", "webvtt", "microdvd", "mov_text", "subviewer"};
constexpr std::array<std::string_view, 4> imageCodecs = {"xsub", "dvb_subtitle", "dvd_subtitle", "hdmv_pgs_subtitle"};

}  // namespace

// The result views a string literal and so stays valid for the whole run. Matching is
// case-sensitive: "SRT" gives an empty kind, and both predicates then answer false.
std::string_view ClassifySubtitle(std::string_view codec) {
  if (std::find(textCodecs.begin(), textCodecs.end(), codec) != textCodecs.end()) return "text";
  if (std::find(imageCodecs.begin(), imageCodecs.end(), codec) != imageCodecs.end()) return "image";
  return "";
}

bool IsTextSubtitle(std::string_view codec) { return ClassifySubtitle(codec) == "text"; }
bool IsImageSubtitle(std::string_view codec) { return ClassifySubtitle(codec) == "image"; }

}  // namespace orvo::decision
