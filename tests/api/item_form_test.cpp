// The item form, the library form, providersOf and the canonical GUID test over rows built in
// the test: presence rules, the running-time rule and the colour facts of streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/catalogue.h"
#include "api/item_json.h"
#include "api/library_json.h"
#include "base/json.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::api;
using orvo::base::WriteJSON;

namespace {

// The length is optional so that a case can tell "unknown" (nullopt) from a stored 0. The other
// fields keep their defaults.
store::MediaRow mediaWith(std::optional<int64_t> durationMs) {
  store::MediaRow m;
  m.ID = 7;
  m.DurationMs = durationMs;
  return m;
}

// A set drops the order on purpose: comparing with it tests only which keys exist, while
// expectSortedKeys tests how they are ordered.
std::set<std::string> keysOf(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o) out.emplace(k);
  return out;
}

// Every object inside v has its keys in byte order.
void expectSortedKeys(const boost::json::value& v, const std::string& where = "item") {
  // Array elements keep their own order. Only the objects inside them are checked, and "[]" is
  // added to the path that a failure prints.
  if (v.is_array()) {
    for (const auto& e : v.get_array()) expectSortedKeys(e, where + "[]");
  } else if (v.is_object()) {
    // Starting from empty text makes the first key pass as long as it is not empty.
    std::string last;
    for (const auto& [k, e] : v.get_object()) {
      EXPECT_LT(last, std::string(k)) << where;
      last = std::string(k);
      // `last` already holds the current key here, so the path grows by the member being entered,
      // for example "item.media[].parts[]".
      expectSortedKeys(e, where + "." + last);
    }
  }
}

// The first version with a known, non-zero length gives the running time, then the stored value,
// then 0. With versions {unknown, 5400000} and 100 stored the result is 5400000; with {unknown, 0}
// it falls back to 100.
TEST(ItemForm, RunningTime) {
  struct Case {
    std::string name;
    std::vector<std::optional<int64_t>> media;
    std::optional<int64_t> stored;
    int64_t want;
  } cases[] = {
      {"no media, stored", {}, 4200, 4200},
      {"no media, stored 0", {}, 0, 0},
      {"no media, nothing stored", {}, std::nullopt, 0},
      {"first unknown, second known", {std::nullopt, 5400000}, 100, 5400000},
      {"first 0, second known", {0, 5400000}, 100, 5400000},
      {"every version unknown", {std::nullopt, 0}, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::ItemRow row;
    row.MetadataType = "movie";
    // Versions go in as listed, because the rule depends on which usable length comes first.
    for (auto d : c.media) row.Media.push_back(mediaWith(d));
    row.RuntimeMs = c.stored;
    // as_int64 throws unless the value is held as a signed integer, so this also pins the number's
    // kind and rules out null.
    EXPECT_EQ(itemJSON("/nowhere", row, false).at("runtimeMs").as_int64(), c.want);
  }
}

TEST(ItemForm, KeysNullsAndEmptyLists) {
  store::ItemRow row;
  row.ID = 12;
  row.MetadataType = "movie";
  row.Title = "Film";
  // Empty text stands for no date: the form must give null for it, as checked below, and not "".
  row.ReleaseDate = "";
  row.AddedAt = 1000;
  auto o = itemJSON("/nowhere", row, false);
  // The whole key set is compared, so adding, renaming or dropping a member fails here. Members
  // without a value stay in the item as null or empty, unlike the optional members of a stream,
  // which disappear.
  EXPECT_EQ(keysOf(o), (std::set<std::string>{"addedAt",
                                              "airDate",
                                              "childCount",
                                              "contentRating",
                                              "externalIds",
                                              "genres",
                                              "grandparentId",
                                              "grandparentImages",
                                              "grandparentTitle",
                                              "guid",
                                              "id",
                                              "images",
                                              "index",
                                              "key",
                                              "media",
                                              "onDeck",
                                              "parentId",
                                              "parentIndex",
                                              "rating",
                                              "ratings",
                                              "releaseDate",
                                              "runtimeMs",
                                              "sortTitle",
                                              "studio",
                                              "summary",
                                              "tagline",
                                              "title",
                                              "type",
                                              "updatedAt",
                                              "userState",
                                              "year"}));
  for (const char* k : {"year", "releaseDate", "rating", "index", "parentId", "parentIndex", "grandparentId",
                        "grandparentTitle", "airDate", "grandparentImages", "onDeck", "childCount"})
    EXPECT_TRUE(o.at(k).is_null()) << k;
  // Lists without entries are empty arrays and not null, so a client can loop over them without a
  // check.
  for (const char* k : {"genres", "ratings", "externalIds", "media"}) EXPECT_TRUE(o.at(k).as_array().empty()) << k;
  // Ids are written as strings although the row holds an integer.
  EXPECT_EQ(o.at("id"), "12");
  EXPECT_EQ(o.at("key"), "/v1/items/12");
  // AddedAt counts milliseconds since 1970, so 1000 becomes one second past the epoch.
  EXPECT_EQ(o.at("addedAt"), "1970-01-01T00:00:01Z");
  EXPECT_EQ(WriteJSON(o.at("images")), R"({"backdrop":false,"poster":false,"thumb":false})");
  // An untouched state is still a full object: the optional members are null, while the counters
  // are 0 and watched is false.
  EXPECT_EQ(WriteJSON(o.at("userState")),
            R"({"audioStreamIndex":null,"lastPlayedAt":null,"rating":null,"subtitleStreamIndex":null,)"
            R"("viewCount":0,"viewOffsetMs":0,"watched":false})");
}

TEST(ItemForm, EpisodesSeasonsRatingsAndExternalIDs) {
  orvo::testing::TempDir dir;
  std::string assets = dir.file("assets");
  std::filesystem::create_directories(assets + "/items/3");
  // The directory is named after the show's id, 3, which the episode below refers to as its
  // grandparent. The temporary stream closes at the end of this statement, so the file is complete
  // before the form looks for it.
  std::ofstream(assets + "/items/3/poster.jpg") << "x";

  store::ItemRow episode;
  episode.ID = 5;
  episode.MetadataType = "episode";
  episode.ParentID = 4;
  episode.ParentIndex = 1;
  episode.GrandparentID = 3;
  episode.GrandparentTitle = "Show";
  episode.Idx = 2;
  episode.AirDate = "2020-01-02";
  // The first rating has no vote count and the second has one, to cover both forms.
  episode.Ratings = {{"tmdb", 7.5, std::nullopt}, {"imdb", 8, 1200}};
  episode.ExternalIDs = {{"tmdb", "99"}, {"imdb", "tt1"}};
  auto e = itemJSON(assets, episode, false);
  EXPECT_EQ(WriteJSON(e.at("grandparentImages")), R"({"poster":true})");
  EXPECT_EQ(e.at("parentId"), "4");
  EXPECT_EQ(e.at("grandparentId"), "3");
  EXPECT_EQ(e.at("parentIndex"), 1);
  EXPECT_EQ(e.at("index"), 2);
  EXPECT_EQ(e.at("airDate"), "2020-01-02");
  EXPECT_TRUE(e.at("childCount").is_null());
  // Ratings keep the row's order, a missing vote count is left out and not written as null, and
  // the whole number 8 has no decimal point.
  EXPECT_EQ(WriteJSON(e.at("ratings")),
            R"([{"provider":"tmdb","value":7.5},{"provider":"imdb","value":8,"votes":1200}])");
  EXPECT_EQ(e.at("externalIds").as_array().size(), 2u);
  // External ids, unlike ratings, come out ordered by provider: the row lists tmdb first, yet imdb
  // is at index 0.
  EXPECT_EQ(WriteJSON(e.at("externalIds").as_array()[0]), R"({"id":"tt1","provider":"imdb"})");

  store::ItemRow season;
  season.MetadataType = "season";
  season.GrandparentID = 3;
  season.ChildCount = 6;
  auto s = itemJSON(assets, season, false);
  // The season points at the same show, whose poster is on disk, and still gets null. A
  // grandparent id and a poster alone do not fill this member.
  EXPECT_TRUE(s.at("grandparentImages").is_null());
  EXPECT_EQ(s.at("childCount"), 6);
}

TEST(ItemForm, StreamsPathsAndOnDeck) {
  store::StreamRow video;
  video.Index = 0;
  video.Type = "video";
  video.Codec = "hevc";
  // Level 0 and coded width 0 are set together because they are treated differently: the level is
  // kept as a real value, the width is dropped as unknown.
  video.Level = 0;
  video.CodedWidth = 0;
  video.RefFrames = 4;
  video.ColorTransfer = "smpte2084";
  video.ColorPrimaries = "bt2020";
  video.ColorSpace = "bt2020nc";
  video.ColorRange = "";
  video.DVProfile = 8;
  video.DVLevel = 6;
  video.DVBLCompatID = 1;
  // The third presence flag stays unset, so elPresent must come out as false and not go missing.
  video.DVRPU = video.DVBL = true;
  video.HDR10Plus = true;
  // With only an index and a type, this stream shows which members are written without any data
  // behind them.
  store::StreamRow plain;
  plain.Index = 1;
  plain.Type = "video";
  // Copied from `plain`, so beyond its index the only difference is AttachedPic, and that flag
  // alone must explain why it is left out.
  store::StreamRow cover = plain;
  cover.Index = 2;
  cover.AttachedPic = true;
  store::StreamRow audio;
  audio.Index = 3;
  audio.Type = "audio";
  audio.SampleRate = 0;
  audio.ChannelLayout = "5.1";
  audio.SampleAspectRatio = "1:1";  // only video streams show it

  store::PartRow part;
  part.ID = 9;
  part.Path = "/media/films/Film/Film.mkv";
  part.SizeBytes = 100;
  part.ProbeVersion = 3;
  part.Streams = {video, plain, cover, audio};
  store::MediaRow media = mediaWith(std::nullopt);
  media.Container = "matroska";
  media.Parts = {part};
  store::ItemRow row;
  row.MetadataType = "movie";
  row.Media = {media};

  auto owner = itemJSON("/nowhere", row, true);
  expectSortedKeys(owner);
  // These changes give the key-order walk more objects to enter: ratings, external ids, the show's
  // images and a filled onDeck. The type becomes "episode" because the images are tied to it.
  // `owner` was built earlier and still describes the movie.
  row.Ratings = {{"tmdb", 1, 2}};
  row.ExternalIDs = {{"tmdb", "1"}};
  row.GrandparentID = 1;
  row.MetadataType = "episode";
  expectSortedKeys(onDeckItemJSON("/nowhere", {row, 5, true}));
  // Back to a movie for the remaining checks, which build new forms from the same row.
  row.MetadataType = "movie";
  const auto& p = owner.at("media").as_array()[0].at("parts").as_array()[0].as_object();
  EXPECT_EQ(p.at("path").as_string(), part.Path);
  EXPECT_EQ(p.at("fileName"), "Film.mkv");
  // Only the version was given a container, so the part's value is taken from the version that
  // holds it.
  EXPECT_EQ(p.at("container"), "matroska");
  const auto& streams = p.at("streams").as_array();
  // This must stop the test on failure, since the code below indexes up to streams[2]. After the
  // cover is dropped, the audio stream moves from position 3 to 2.
  ASSERT_EQ(streams.size(), 3u);  // the cover picture is left out
  const auto& v = streams[0].as_object();
  EXPECT_EQ(v.at("level"), 0);
  EXPECT_FALSE(v.contains("codedWidth"));
  EXPECT_EQ(v.at("refFrames"), 4);
  EXPECT_FALSE(v.contains("colorRange"));
  EXPECT_EQ(v.at("colorTransfer"), "smpte2084");
  EXPECT_EQ(v.at("videoRange"), "DOVIWithHDR10Plus");
  EXPECT_EQ(v.at("hdr10Plus"), true);
  EXPECT_EQ(WriteJSON(v.at("dolbyVision")),
            R"({"blCompatId":1,"blPresent":true,"elPresent":false,"level":6,"profile":8,"rpuPresent":true})");
  const auto& bare = streams[1].as_object();
  // The zero and empty members here are always written; coded size, level, colour facts and the
  // like appear only when there is something to say.
  EXPECT_EQ(keysOf(bare), (std::set<std::string>{"bitrate", "channels", "codec", "default", "external", "forced",
                                                 "frameRate", "hearingImpaired", "height", "index", "language",
                                                 "source", "title", "type", "videoRange", "width"}));
  EXPECT_EQ(bare.at("videoRange"), "SDR");
  const auto& a = streams[2].as_object();
  EXPECT_FALSE(a.contains("sampleRate"));
  EXPECT_FALSE(a.contains("sampleAspectRatio"));
  EXPECT_FALSE(a.contains("videoRange"));
  EXPECT_EQ(a.at("channelLayout"), "5.1");
  // An unknown channel count is written as 0, whereas the unknown sample rate above is omitted.
  EXPECT_EQ(a.at("channels"), 0);

  EXPECT_FALSE(itemJSON("/nowhere", row, false)
                   .at("media")
                   .as_array()[0]
                   .at("parts")
                   .as_array()[0]
                   .as_object()
                   .contains("path"));
  // The list form takes no flag for paths, so it must leave them out by itself.
  EXPECT_FALSE(
      itemsJSON("/nowhere", {row})[0].at("media").as_array()[0].at("parts").as_array()[0].as_object().contains("path"));

  // A play time of 0 means not played and becomes null, not a date in 1970.
  store::OnDeckRow card{row, 0, true};
  EXPECT_EQ(WriteJSON(onDeckItemJSON("/nowhere", card).at("onDeck")), R"({"playedAt":null,"resume":true})");
  card.PlayedAt = 2000;
  card.Resume = false;
  EXPECT_EQ(WriteJSON(onDeckItemJSON("/nowhere", card).at("onDeck")),
            R"({"playedAt":"1970-01-01T00:00:02Z","resume":false})");
}

// The meta keys run offset, limit, total, seed, which is not byte order, so the sorted-key rule of
// items does not hold here. A missing seed is left out and not written as null.
TEST(ItemForm, ListMetaKeepsItsOrder) {
  EXPECT_EQ(WriteJSON(listMetaJSON({5, 50, 7, std::nullopt})), R"({"offset":5,"limit":50,"total":7})");
  EXPECT_EQ(WriteJSON(listMetaJSON({0, 50, 7, 12u})), R"({"offset":0,"limit":50,"total":7,"seed":12})");
}

// The whole text must match: lower-case type, tmdb or tvdb, then 1 to 12 digits. The two long show
// ids sit on either side of that limit, with 12 digits accepted and 13 refused. A leading space or
// a trailing slash is enough to fail.
TEST(CanonicalGUID, Table) {
  struct Case {
    std::string guid;
    bool want;
  } cases[] = {
      {"orvo://movie/tmdb-603", true},
      {"orvo://episode/tvdb-1", true},
      {"orvo://show/tvdb-123456789012", true},
      {"orvo://show/tvdb-1234567890123", false},
      {"orvo://movie/tmdb-", false},
      {"orvo://movie/imdb-603", false},
      {"orvo://Movie/tmdb-603", false},
      {"orvo://movie/tmdb-60a3", false},
      {"orvo://movie/tmdb-603/", false},
      {" orvo://movie/tmdb-603", false},
      {"orvo://film/tmdb-603", false},
      {"local://srv/abc", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCanonicalGUID(c.guid), c.want) << c.guid;
}

TEST(LibraryForm, ProvidersAndSettings) {
  // With no provider addresses at all the answer falls back to tmdb.
  EXPECT_EQ(providersOf({}), std::vector<std::string>{"tmdb"});
  EXPECT_EQ(providersOf({"http://m/tvdb", " http://m/TMDB/ ", "http://m/x.y", "http://meta.local/"}),
            (std::vector<std::string>{"tvdb", "tmdb"}));
  store::Library lib;
  lib.ID = 4;
  lib.Type = "show";
  lib.Title = "Shows";
  lib.Language = "en-US";
  // Deliberately not in alphabetical order, to show that the stored order survives.
  lib.Locations = {"/m/b", "/m/a"};
  auto owner = libraryJSON(lib, true);
  // No settings were stored, so this text also pins the default of each setting.
  EXPECT_EQ(WriteJSON(owner),
            R"({"agent":"tmdb","id":"4","itemCount":0,"key":"/v1/libraries/4/items","language":"en-US",)"
            R"("locations":["/m/b","/m/a"],"providers":["tmdb"],"settings":{"episodeSorting":"oldest",)"
            R"("readNfo":true,"useLocalAssets":true,"useOriginalTitles":false,"visibility":"default"},)"
            R"("title":"Shows","type":"show","unmatchedCount":0})");
  // Without the owner flag the key is missing altogether; for the owner, a library without folders
  // still has the key with an empty list.
  EXPECT_FALSE(libraryJSON(lib, false).contains("locations"));
  lib.Locations.clear();
  EXPECT_TRUE(libraryJSON(lib, true).at("locations").as_array().empty());
}

}  // namespace
