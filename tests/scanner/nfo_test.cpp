/*
 * Runs parseNFO and the small helpers around it on documents held in string literals. Most tests
 * go through mustParse, which turns a parse error into a test failure and hands back the fields;
 * tests of failing input call parseNFO directly and compare the error message. The cases pin down
 * the rules for text encoding, damaged XML, dates, the choice among several episodes and the
 * precedence of provider ids. Tables of cases stream their input into each check, so a failure
 * names the row it came from.
 */
#include "scanner/nfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace orvo;
using namespace orvo::scanner;
using ::testing::ElementsAre;
using IDs = std::map<std::string, std::string>;

namespace {

// A failed parse is recorded without ending the test and yields an empty NFO, so the result is
// never read from an error. The default root accepts whichever known root the document has, and
// episode 0 asks for no particular episode.
NFO mustParse(std::string_view data, std::string_view root = "", int64_t episode = 0) {
  auto r = parseNFO(data, root, episode);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : NFO{};
}

}  // namespace

TEST(NFO, FilmInUTF8) {
  NFO n = mustParse(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<movie>\n"
      "  <title> Amélie </title><sorttitle>Fabuleux destin</sorttitle>\n"
      "  <year>2001</year><outline>Short</outline><plot>  </plot>\n"
      "  <tagline>She'll change your life</tagline><mpaa>Rated R</mpaa><studio>UGC</studio>\n"
      "  <premiered>2001-04-25</premiered>\n"
      "  <genre>Comedy / Romance</genre><genre> Drama </genre><genre> / </genre>\n"
      "  <uniqueid type=\"tmdb\">194</uniqueid><uniqueid type=\" IMDB \" default=\"true\">tt0211915</uniqueid>\n"
      "  <actor><name>Audrey Tautou</name></actor><fileinfo><title>nested</title></fileinfo>\n"
      "</movie>\n",
      "movie");
  // The title loses its outer spaces, and the title nested in fileinfo does not replace it.
  EXPECT_EQ(n.Title, "Amélie");
  EXPECT_EQ(n.SortTitle, "Fabuleux destin");
  EXPECT_EQ(n.Year, 2001);
  // The plot holds only spaces and so counts as absent, which lets the outline supply the summary.
  EXPECT_EQ(n.Summary, "Short");
  EXPECT_EQ(n.Tagline, "She'll change your life");
  EXPECT_EQ(n.ContentRating, "Rated R");
  EXPECT_EQ(n.Studio, "UGC");
  EXPECT_EQ(n.AirDate, "2001-04-25");
  EXPECT_EQ(n.ReleaseDate, "2001-04-25");
  // One genre element may hold several names split at the slash; the element with nothing but a
  // slash adds no empty genre.
  EXPECT_THAT(n.Genres, ElementsAre("Comedy", "Romance", "Drama"));
  // The type is trimmed and lowercased before it becomes a key, so " IMDB " is stored as imdb.
  EXPECT_EQ(n.ExternalIDs, (IDs{{"imdb", "tt0211915"}, {"tmdb", "194"}}));
  EXPECT_FALSE(n.Episode);
}

TEST(NFO, Windows1252) {
  // The declaration names the encoding; the byte E9 is an e with acute accent.
  NFO declared = mustParse("<?xml version=\"1.0\" encoding=\"Windows-1252\"?><movie><title>Caf\xE9</title></movie>");
  EXPECT_EQ(declared.Title, "Café");
  // Bytes that are no UTF-8 read the same way without a declaration.
  NFO bare = mustParse("<movie><title>Caf\xE9 \x93quoted\x94</title></movie>");
  // Bytes 93 and 94 are curly quotes in Windows-1252 but control characters in ISO 8859-1, so this
  // tells the two apart.
  EXPECT_EQ(bare.Title, "Café \u201Cquoted\u201D");
  // A declaration of windows-1252 wins over bytes that happen to be valid UTF-8.
  NFO utf8 = mustParse("<?xml version=\"1.0\" encoding=\" latin1 \"?><movie><title>Café</title></movie>");
  // In UTF-8 the é is the two bytes C3 A9; read one at a time they become Ã and ©. The name latin1
  // is treated as Windows-1252, spaces around it included.
  EXPECT_EQ(utf8.Title, "CafÃ©");
  // Any other encoding name is ignored.
  NFO other = mustParse("<?xml version=\"1.0\" encoding=\"utf-16\"?><movie><title>Café</title></movie>");
  EXPECT_EQ(other.Title, "Café");
}

TEST(NFO, LinkOnly) {
  NFO imdb = mustParse("https://www.imdb.com/title/tt0133093/\n");
  EXPECT_EQ(imdb.ExternalIDs, (IDs{{"imdb", "tt0133093"}}));
  EXPECT_TRUE(imdb.Title.empty());
  EXPECT_FALSE(imdb.Year);

  // Text without XML is searched for links only, so the error speaks of a missing link and not of
  // the wanted root.
  auto none = parseNFO("just some notes about this film", "movie", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no provider link found");

  // A link under the XML adds what the elements left out.
  NFO under = mustParse(
      "<movie><title>Matrix</title><tmdbid>603</tmdbid></movie>\n"
      "https://www.themoviedb.org/movie/604 https://www.imdb.com/title/tt0133093/");
  // The tmdbid element keeps 603 against the link's 604, while imdb, which no element gave, comes
  // from the link.
  EXPECT_EQ(under.ExternalIDs, (IDs{{"imdb", "tt0133093"}, {"tmdb", "603"}}));
}

TEST(NFO, BrokenXML) {
  // A missing end tag is closed, an undefined entity stays as written, a damaged tail is dropped.
  NFO n = mustParse("<movie><title>Tom &amp; Jerry &nbsp; &bogus</title><plot>Cat and mouse</movie>");
  EXPECT_EQ(n.Title, "Tom & Jerry &nbsp; &bogus");
  // The plot has no end tag of its own; the end of movie closes it with its text kept.
  EXPECT_EQ(n.Summary, "Cat and mouse");
  NFO cut = mustParse("<movie><title>Cut short</title><plot>never finis");
  // The input ends inside the plot, yet the title completed before it survives.
  EXPECT_EQ(cut.Title, "Cut short");
  NFO tail = mustParse("<movie><title>First</title></movie><<garbage>>");
  EXPECT_EQ(tail.Title, "First");

  auto bad = parseNFO("<<<>>>", "", 0);
  ASSERT_FALSE(bad);
  // Only the presence of a message is checked here, so its wording may change freely.
  EXPECT_FALSE(bad.error().Message().empty());
}

TEST(NFO, Errors) {
  struct Case {
    std::string data, root, want;
  };
  // A byte order mark followed by blanks counts as empty, just like zero bytes. The wanted root is
  // compared only when one is given; without it the root must still be a known one.
  const Case cases[] = {
      {"\xEF\xBB\xBF  \n\t ", "", "empty file"},
      {"", "movie", "empty file"},
      {"<movie><title>x</title></movie>", "tvshow", "root <movie>, want <tvshow>"},
      {"<artist><name>x</name></artist>", "", "unknown root <artist>"},
      {"<!-- only a comment -->", "", "no root element"},
  };
  for (const auto& c : cases) {
    auto r = parseNFO(c.data, c.root, 0);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().Message(), c.want) << c.data;
  }
}

TEST(NFO, YearsAndDates) {
  // An empty airDate means no date was understood. For a movie the same value is expected as the
  // release date.
  struct Case {
    std::string body;
    std::optional<int64_t> year;
    std::string airDate;
  };
  // Years 1800 and 3000 are rejected and the year of the date steps in. Dates with slashes are
  // read day first, so 11/09/2001 is 11 September; a bare 1999 becomes its first of January. A
  // blank premiered is passed over for releasedate, which goes before aired.
  const Case cases[] = {
      {"<year>1800</year><premiered>11/09/2001</premiered>", 2001, "2001-09-11"},
      {"<year>3000</year><premiered>1999</premiered>", 1999, "1999-01-01"},
      {"<premiered>2001-09-11T20:00:00</premiered>", 2001, "2001-09-11"},
      {"<premiered> </premiered><releasedate>2004-05-06</releasedate><aired>2005-01-01</aired>", 2004, "2004-05-06"},
      {"<year> 1984 </year><premiered>tomorrow</premiered>", 1984, ""},
      {"<year>abc</year>", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    NFO n = mustParse("<movie>" + c.body + "</movie>");
    EXPECT_EQ(n.Year, c.year) << c.body;
    EXPECT_EQ(n.AirDate, c.airDate) << c.body;
    EXPECT_EQ(n.ReleaseDate, c.airDate) << c.body;
  }
  // Episodes prefer aired and keep no release date.
  NFO ep = mustParse("<episodedetails><premiered>2010-01-01</premiered><aired>2010-02-02</aired></episodedetails>");
  EXPECT_EQ(ep.AirDate, "2010-02-02");
  EXPECT_EQ(ep.ReleaseDate, "");
}

TEST(NFO, MultiEpisodeFile) {
  // Episode 4 stands before 3, so taking the first element and taking the lowest number give
  // different results.
  const std::string two =
      "<episodedetails><title>Four</title><episode>4</episode></episodedetails>\n"
      "<episodedetails><title>Three</title><episode> 3 </episode></episodedetails>";
  EXPECT_EQ(mustParse(two, "episodedetails", 4).Title, "Four");
  // With no episode asked for, the lowest number wins, although it stands second.
  EXPECT_EQ(mustParse(two, "episodedetails", 0).Title, "Three");
  NFO seven = mustParse(two, "episodedetails", 7);
  EXPECT_EQ(seven.Title, "Three");
  // Number 7 matches neither element, so the lowest is taken, and Episode tells the caller which
  // one that was.
  EXPECT_EQ(seven.Episode, 3);
  // Elements without a number count as very high; the first wins ties.
  EXPECT_EQ(mustParse("<episodedetails><title>A</title></episodedetails><episodedetails><title>B</title>"
                      "<episode>x</episode></episodedetails>")
                .Title,
            "A");
}

TEST(NFO, ProviderIDPrecedence) {
  // A later uniqueid replaces an earlier one only as the default; tmdbid then fills nothing.
  NFO n = mustParse(
      "<movie><uniqueid type=\"tmdb\">1</uniqueid><uniqueid type=\"tmdb\" default=\"TRUE\">2</uniqueid>"
      "<uniqueid type=\"tmdb\">3</uniqueid><uniqueid type=\"tvdb\"> </uniqueid>"
      "<uniqueid type=\"anidb\">9</uniqueid><tmdbid>4</tmdbid></movie>");
  // Id 1 is stored, 2 replaces it as the default (in any letter case), 3 is no default and 4 finds
  // the key taken. The blank tvdb id and the anidb one leave no entry.
  EXPECT_EQ(n.ExternalIDs, (IDs{{"tmdb", "2"}}));

  struct Case {
    std::string root, id;
    IDs want;
  };
  // A bare id starting with tt is an imdb id under both roots. Plain digits count as tvdb for a
  // show and are dropped for a movie; 81a is neither form.
  const Case cases[] = {
      {"tvshow", "81189", {{"tvdb", "81189"}}},
      {"movie", "81189", {}},
      {"movie", "tt0133093", {{"imdb", "tt0133093"}}},
      {"tvshow", "tt0903747", {{"imdb", "tt0903747"}}},
      {"tvshow", "81a", {}},
  };
  for (const auto& c : cases) {
    NFO r = mustParse("<" + c.root + "><id>" + c.id + "</id></" + c.root + ">");
    EXPECT_EQ(r.ExternalIDs, c.want) << c.root << " " << c.id;
  }
}

TEST(NFO, ProviderIDsFromText) {
  struct Case {
    std::string text;
    IDs want;
  };
  // The first hit per provider stays: 603 beats the later 999, and the link's tt1 beats the
  // labelled tt2. Labels match in any letter case, take a colon or an equals sign, and must not be
  // the tail of a longer word, as in mytmdb.
  const Case cases[] = {
      {"https://www.themoviedb.org/tv/1399-game-of-thrones", {{"tmdb", "1399"}}},
      {"http://thetvdb.com/?tab=series&id=73244", {{"tvdb", "73244"}}},
      {"https://thetvdb.com/series/the-office/73244", {{"tvdb", "73244"}}},
      {"https://thetvdb.com/dereferrer/series/81189", {{"tvdb", "81189"}}},
      {"https://thetvdb.com/series/9", {}},
      {"TMDB = 603, imdb:tt0133093 tvdb: 1 tmdb:999", {{"imdb", "tt0133093"}, {"tmdb", "603"}, {"tvdb", "1"}}},
      {"tmdb: tt123", {{"tmdb", "tt123"}}},
      {"imdb.com/title/tt1 and imdb: tt2", {{"imdb", "tt1"}}},
      {"mytmdb: 5", {}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(providerIDsFromText(c.text), c.want) << c.text;
}

TEST(NFO, SmallHelpers) {
  EXPECT_EQ(isoDate(" 2020-1-1x "), "");
  EXPECT_EQ(isoDate("2020-01-01"), "2020-01-01");
  // The parts are reordered by their position alone, so letters pass through.
  EXPECT_EQ(isoDate("aa/bb/2020"), "2020-bb-aa");
  EXPECT_EQ(isoDate("12345"), "");
  EXPECT_EQ(atoiOr(" 42 ", -1), 42);
  EXPECT_EQ(atoiOr("+7", -1), 7);
  EXPECT_EQ(atoiOr("-3", 0), -3);
  EXPECT_EQ(atoiOr("4x", -1), -1);
  // Twenty digits do not fit into 64 bits; the fallback comes back, not a clamped number.
  EXPECT_EQ(atoiOr("99999999999999999999", -1), -1);
  IDs ids{{"tmdb", "1"}};
  setIfMissing(ids, "tmdb", "2");
  setIfMissing(ids, "imdb", "  ");
  setIfMissing(ids, "tvdb", " 5 ");
  // The existing tmdb value stays, the blank imdb value creates no key, and the tvdb value is
  // stored trimmed.
  EXPECT_EQ(ids, (IDs{{"tmdb", "1"}, {"tvdb", "5"}}));
}
