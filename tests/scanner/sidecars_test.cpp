/*
 * Checks how subtitle files are tied to videos, from a single name up to whole folders. matchVideo
 * picks a video and returns what is left of the subtitle's name; parseSubtitleTokens reads such a
 * remainder as language, title and flags; associateSidecars yields the finished records per video
 * plus the paths that matched none. The folder test compares records as text, building the
 * expected ones with Sub and printing both sides with Describe.
 */
#include "scanner/sidecars.h"

#include <gtest/gtest.h>

using namespace orvo;
using namespace orvo::scanner;

namespace {

// The values fill the struct by position. The three flags are all bool, so swapping two of them
// would still compile and quietly change what the tests expect.
store::ExternalSubtitle Sub(std::string path, std::string codec, std::string language, std::string title = "",
                            bool forced = false, bool def = false, bool hi = false) {
  return {std::move(path), std::move(codec), std::move(language), std::move(title), forced, def, hi};
}

// Writes one line per subtitle in vector order, so comparing two results also checks their order.
std::string Describe(const std::vector<store::ExternalSubtitle>& subs) {
  std::string out;
  for (const auto& s : subs) {
    out += s.Path + " codec=" + s.Codec + " lang=" + s.Language + " title=" + s.Title +
           " forced=" + std::to_string(s.Forced) + " default=" + std::to_string(s.Default) +
           " hi=" + std::to_string(s.HearingImpaired) + "\n";
  }
  return out;
}

}  // namespace

TEST(ParseSubtitleTokens, Table) {
  struct Case {
    std::string rest, language, title;
    bool forced, def, hi;
  };
  // Position decides some tokens: "hi" alone is a language, but after "en" it marks hearing
  // impaired, and a second language such as "fr" in "en.fr" becomes the title. An underscore
  // separates tokens, so "pt_br" gives "pt" with title "br", while the hyphen keeps "pt-BR" whole.
  // "und" and "unknown" leave the language empty without becoming a title.
  const Case cases[] = {
      {"en.forced", "en", "", true, false, false},
      {"English.SDH", "en", "", false, false, true},
      {"hi", "hi", "", false, false, false},
      {"en.hi", "en", "", false, false, true},
      {"en.Commentary", "en", "Commentary", false, false, false},
      {"en.fr", "en", "fr", false, false, false},
      {"2_English", "en", "2", false, false, false},
      {"Other Film", "", "Other Film", false, false, false},
      {"und.forced.default", "", "", true, true, false},
      {"unknown.cc", "", "", false, false, true},
      {"pt_br", "pt", "br", false, false, false},
      {"pt-BR.Default", "pt-BR", "", false, true, false},
      {"Brazilian.FORCED", "pt-BR", "", true, false, false},
      {"..de..", "de", "", false, false, false},
      {"", "", "", false, false, false},
  };
  for (const auto& c : cases) {
    store::ExternalSubtitle got = parseSubtitleTokens(c.rest);
    EXPECT_EQ(got.Language, c.language) << c.rest;
    EXPECT_EQ(got.Title, c.title) << c.rest;
    EXPECT_EQ(got.Forced, c.forced) << c.rest;
    EXPECT_EQ(got.Default, c.def) << c.rest;
    EXPECT_EQ(got.HearingImpaired, c.hi) << c.rest;
    // The remainder of a name carries neither a path nor an extension, so both fields stay empty.
    EXPECT_TRUE(got.Path.empty() && got.Codec.empty());
  }
}

TEST(MatchVideo, PrefixHintAndLoneVideo) {
  const std::vector<std::string> two = {"/m/Movie.mkv", "/m/Movie.Extended.mkv"};
  // Both video names are prefixes here. The longer one wins, leaving "en" rather than
  // "Extended.en".
  EXPECT_EQ(matchVideo(two, "/m/Movie.Extended.en.srt", ""),
            std::make_pair(std::string("/m/Movie.Extended.mkv"), std::string("en")));
  // Case is ignored when matching, but the returned path keeps the video's own spelling.
  EXPECT_EQ(matchVideo(two, "/m/movie.de.srt", ""), std::make_pair(std::string("/m/Movie.mkv"), std::string("de")));
  EXPECT_EQ(matchVideo(two, "/m/Movie.srt", ""), std::make_pair(std::string("/m/Movie.mkv"), std::string("")));
  // "Movies" begins with "Movie", but the prefix must end at a separator. With two videos there is
  // no fallback to a lone one either.
  EXPECT_EQ(matchVideo(two, "/m/Movies.srt", ""), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(matchVideo(two, "/m/Other.srt", ""), std::make_pair(std::string(), std::string()));
  const std::vector<std::string> one = {"/m/Movie.mkv"};
  EXPECT_EQ(matchVideo(one, "/m/Other Film.srt", ""),
            std::make_pair(std::string("/m/Movie.mkv"), std::string("Other Film")));
  // The hint, compared without case, selects the video, so the whole file stem is left over for
  // parsing.
  EXPECT_EQ(matchVideo(one, "/m/Subs/Movie/2_English.srt", "MOVIE"),
            std::make_pair(std::string("/m/Movie.mkv"), std::string("2_English")));
  // A hint that names a different video rules out the lone-video fallback.
  EXPECT_EQ(matchVideo(one, "/m/Subs/Other/2_English.srt", "Other"), std::make_pair(std::string(), std::string()));
  // Case-insensitive beyond ASCII.
  const std::vector<std::string> accented = {"/m/Amélie.mkv", "/m/Zed.mkv"};
  // Two videos are listed so that a failed match cannot be hidden by the lone-video fallback.
  EXPECT_EQ(matchVideo(accented, "/m/AMÉLIE.fr.srt", ""),
            std::make_pair(std::string("/m/Amélie.mkv"), std::string("fr")));
}

// One folder with several videos and subtitle files, a Subs folder and an image subtitle pair.
TEST(AssociateSidecars, FolderWithSeveralVideos) {
  // Keys are the folders holding the videos; subtitles in a Subs folder below are matched against
  // the parent's entry.
  VideoFolders videos = {
      {"/lib/Movie", {"/lib/Movie/Movie.mkv", "/lib/Movie/Movie.Extended.mkv"}},
      {"/lib/Solo", {"/lib/Solo/Solo.mkv"}},
      {"/lib/Pair", {"/lib/Pair/Pair.mkv"}},
  };
  const std::vector<std::string> subtitles = {
      "/lib/Movie/Movie.fr.srt",
      "/lib/Movie/Movie.en.srt",
      "/lib/Movie/Movie.Extended.en.forced.srt",
      "/lib/Movie/MOVIE.DE.SRT",
      "/lib/Movie/Other Film.srt",                          // two videos: unmatched
      "/lib/Movie/Subs/Movie.en.hi.ass",                    // Subs folder: prefix rule
      "/lib/Movie/subtitles/Movie.Extended/3_Spanish.sup",  // Subs/<video>/ layout: hint
      "/lib/Movie/Subs/Nobody/1_English.srt",               // hint names no video: unmatched
      "/lib/Solo/Other Film.srt",                           // one video takes an unrelated name whole
      "/lib/Solo/Solo.en.txt",                              // not a subtitle type: ignored
      "/lib/Pair/Pair.IDX",
      "/lib/Pair/Pair.sub",  // data half of the idx: nothing
      "/lib/Pair/Lone.sub",  // a lone .sub is MicroDVD
      "/lib/Gone/Gone.srt",  // folder without videos: unmatched
  };
  SidecarAssociation got = associateSidecars(videos, subtitles);

  // The records come out ordered by path, not in input order. Uppercase sorts first bytewise, so
  // "MOVIE.DE.SRT" precedes "Movie.en.srt"; its uppercase extension still gives subrip.
  EXPECT_EQ(Describe(got.byVideo["/lib/Movie/Movie.mkv"]),
            Describe({Sub("/lib/Movie/MOVIE.DE.SRT", "subrip", "de"), Sub("/lib/Movie/Movie.en.srt", "subrip", "en"),
                      Sub("/lib/Movie/Movie.fr.srt", "subrip", "fr"),
                      Sub("/lib/Movie/Subs/Movie.en.hi.ass", "ass", "en", "", false, false, true)}));
  EXPECT_EQ(Describe(got.byVideo["/lib/Movie/Movie.Extended.mkv"]),
            Describe({Sub("/lib/Movie/Movie.Extended.en.forced.srt", "subrip", "en", "", true),
                      Sub("/lib/Movie/subtitles/Movie.Extended/3_Spanish.sup", "hdmv_pgs_subtitle", "es", "3")}));
  EXPECT_EQ(Describe(got.byVideo["/lib/Solo/Solo.mkv"]),
            Describe({Sub("/lib/Solo/Other Film.srt", "subrip", "", "Other Film")}));
  // Pair.IDX and Pair.sub yield one record, under the index file's path, although their extensions
  // differ in case. Lone.sub has no index, so it stands alone with its stem as title.
  EXPECT_EQ(Describe(got.byVideo["/lib/Pair/Pair.mkv"]), Describe({Sub("/lib/Pair/Lone.sub", "microdvd", "", "Lone"),
                                                                   Sub("/lib/Pair/Pair.IDX", "dvd_subtitle", "")}));
  // Unmatched paths keep input order: sorted, the "/lib/Gone" entry would come first. The ignored
  // .txt and the paired .sub are not listed here.
  EXPECT_EQ(got.unmatched, (std::vector<std::string>{"/lib/Movie/Other Film.srt",
                                                     "/lib/Movie/Subs/Nobody/1_English.srt", "/lib/Gone/Gone.srt"}));
}
