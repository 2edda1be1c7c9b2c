// The item form's reply text pinned byte for byte over rows that reach every branch: the
// written form must not drift from what clients parse (key order, nulls, number forms, escapes).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "api/item_json.h"
#include "base/json.h"
#include "temp_dir.h"

using namespace orvo;
using namespace orvo::api;

namespace {

// Rows that reach every branch of the item form: every optional set and unset, text that needs
// escaping (markup characters, quotes, control characters, U+2028, a byte that is no UTF-8),
// fractional and whole numbers, each stream kind, every item type, and artwork on disk.
struct TextCase {
  // The name also selects the wanted text in expected(), so it must match a Golden key or one of
  // the names handled there.
  const char* name;
  store::ItemRow row;
  // Read only when there is no card; the card writer takes no such flag.
  bool withPaths = false;
  // When set, the test writes the card's own item and ignores `row`.
  std::optional<store::OnDeckRow> card = std::nullopt;
};

// Sets nearly every optional video fact, so that the golden text shows each optional member once,
// in its place in the key order.
store::StreamRow hdrVideo() {
  store::StreamRow v;
  v.Index = 0;
  v.Type = "video";
  v.Codec = "hevc";
  v.Language = "und";
  v.Width = 3840;
  v.Height = 2160;
  v.CodedWidth = 3840;
  v.CodedHeight = 2176;
  v.Bitrate = 25000000;
  // 24000/1001 as a double. The writer must give all its digits, since fewer could parse back to a
  // different number.
  v.FrameRate = 23.976023976023978;
  v.Profile = "Main 10";
  v.Level = 153;
  v.BitDepth = 10;
  v.ColorTransfer = "smpte2084";
  v.ColorPrimaries = "bt2020";
  v.ColorSpace = "bt2020nc";
  v.ColorRange = "tv";
  v.PixFmt = "yuv420p10le";
  v.CodecTag = "hvc1";
  v.DVProfile = 8;
  v.DVLevel = 6;
  v.DVBLCompatID = 1;
  // The flag for the third layer stays false, so the dolbyVision object has both true and false
  // members.
  v.DVRPU = v.DVBL = true;
  v.HDR10Plus = true;
  // No member of the reply carries this value; the golden text stays without one.
  v.HDRMetadata = true;
  v.ChromaLocation = "left";
  v.RefFrames = 1;
  v.FieldOrder = "progressive";
  v.SampleAspectRatio = "1:1";
  v.Default = true;
  v.Title = "Main <feature> & \"more\"";
  return v;
}

store::StreamRow audio(int64_t index) {
  store::StreamRow a;
  a.Index = index;
  a.Type = "audio";
  a.Codec = "eac3";
  a.Language = "fra";
  a.Channels = 6;
  a.ChannelLayout = "5.1(side)";
  a.SampleRate = 48000;
  a.Bitrate = 640000;
  // Empty text counts as no profile: the member is missing from the golden audio stream.
  a.Profile = "";
  a.Forced = true;
  a.Title =
      "Fran\xC3\xA7"
      "ais\xE2\x80\xA8"
      "commentary";
  return a;
}

store::StreamRow subtitle(int64_t index) {
  store::StreamRow s;
  s.Index = index;
  s.Type = "subtitle";
  s.Codec = "subrip";
  s.Language = "eng";
  s.External = true;
  s.HearingImpaired = true;
  s.Source = "opensubtitles";
  // This path never shows, not even in the owner's detail, where only parts carry a path.
  s.Path = "/media/films/Film.en.srt";
  return s;
}

store::ItemRow fullMovie() {
  store::ItemRow row;
  row.ID = 42;
  row.LibraryID = 1;
  row.GUID = "orvo://movie/tmdb-603";
  row.MetadataType = "movie";
  row.Title = "The <Matrix> & \"Co\" \\ tab\there\x01";
  row.SortTitle = "Matrix";
  row.Year = 1999;
  // 0xFF cannot occur in UTF-8, so the reply carries the replacement character U+FFFD in its place
  // and stays valid text. The space after it also ends the hex escape.
  row.Summary = "A line\nand a bad byte \xFF here";
  row.Tagline = "Free your mind";
  row.ContentRating = "R";
  row.Studio = "Warner & Co";
  row.ReleaseDate = "1999-03-31";
  // Must not show up in the reply: the second version's 8100000 wins over this stored value.
  row.RuntimeMs = 8160000;
  row.Rating = 8.7;
  // Three number forms: a fraction, a whole value written as 8, and one small enough for an
  // exponent, 1e-7. A vote count of 0 is written, while an absent one is left out.
  row.Ratings = {{"imdb", 8.7, 2000000}, {"tmdb", 8, std::nullopt}, {"tiny", 1e-7, 0}};
  row.Genres = {"Action", "Sci-Fi & <Fantasy>"};
  // The reply has whole seconds, so the last 123 ms are dropped and it reads 2023-11-14T22:13:20Z.
  row.AddedAt = 1700000000123;
  // One millisecond before the epoch must round down to 1969-12-31T23:59:59Z; cutting toward zero
  // would give 1970-01-01T00:00:00Z.
  row.UpdatedAt = -1;
  // Stored with tmdb first, while the golden text has imdb first because external ids are ordered
  // by provider.
  row.ExternalIDs = {{"tmdb", "603"}, {"imdb", "tt0133093"}};
  row.State.Watched = true;
  row.State.ViewOffsetMs = 123456;
  row.State.ViewCount = 3;
  row.State.Rating = 4.5;
  // Ends in 999 ms to show that time is cut and not rounded: the reply says 22:29:59, not
  // 22:30:00.
  row.State.LastViewedAt = 1700000999999;
  row.State.AudioStreamIndex = 1;
  // A negative index is a stored choice and is written as -1; only an unset one becomes null.
  row.State.SubtitleStreamIndex = -1;

  // Marked as an attached picture, so it takes part in the row but has no entry in the golden
  // streams.
  store::StreamRow cover;
  cover.Index = 3;
  cover.Type = "video";
  cover.AttachedPic = true;
  store::PartRow part;
  part.ID = 9;
  part.Path = "/media/films/The Matrix (1999)/The Matrix <1999> & more.mkv";
  // Larger than 32 bits can hold, so a narrowing anywhere on the way to the text would show.
  part.SizeBytes = 40000000000;
  // Differs from every other length in the row. It appears on the part only and plays no role in
  // the item's runtimeMs.
  part.DurationMs = 8160500;
  part.ProbeVersion = 3;
  part.Streams = {hdrVideo(), audio(1), subtitle(2), cover};
  // An unprobed-looking part with only an id and a path: size and length are written as 0, streams
  // as an empty list, and the container is still that of the version.
  store::PartRow second;
  second.ID = 10;
  second.Path = "/media/films/The Matrix (1999)/part2.mkv";
  store::MediaRow media;
  media.ID = 7;
  media.Container = "matroska";
  media.VideoCodec = "hevc";
  media.AudioCodec = "eac3";
  media.Bitrate = 25640000;
  media.Width = 3840;
  media.Height = 2160;
  // Written as 0 on the version itself but passed over for the item's running time, which moves on
  // to `bare`.
  media.DurationMs = 0;
  media.Parts = {part, second};
  // Has no parts, so the golden text shows an empty list there, and its length becomes the
  // runtimeMs of the item.
  store::MediaRow bare;
  bare.ID = 8;
  bare.DurationMs = 8100000;
  row.Media = {media, bare};
  return row;
}

store::ItemRow episode() {
  store::ItemRow row;
  row.ID = 5;
  row.GUID = "orvo://episode/tvdb-1";
  row.MetadataType = "episode";
  row.Title = "Pilot";
  row.ParentID = 4;
  row.ParentIndex = 1;
  row.GrandparentID = 3;
  row.GrandparentTitle = "Show";
  row.Idx = 2;
  row.AirDate = "2020-01-02";
  // An empty date must become null in the reply, next to an air date that is filled.
  row.ReleaseDate = "";
  row.ChildCount = 9;  // not shown: episodes have no children
  store::StreamRow plain;
  plain.Index = 0;
  plain.Type = "video";
  // A whole frame rate is written as 25, without a decimal point.
  plain.FrameRate = 25;
  // The two zeros go different ways: level 0 appears in the golden text, coded width 0 does not.
  plain.Level = 0;
  plain.CodedWidth = 0;
  store::PartRow part;
  part.ID = 11;
  // Without any slash the file name is the full text.
  part.Path = "relative.mp4";
  part.Streams = {plain};
  store::MediaRow media;
  media.ID = 12;
  media.Parts = {part};
  row.Media = {media};
  return row;
}

// fullMovie() and episode() serve several cases, so changing either builder changes more than one
// expected text.
std::vector<TextCase> textCases() {
  std::vector<TextCase> cases;
  cases.push_back({"full movie, owner's detail", fullMovie(), true});
  cases.push_back({"full movie, plain", fullMovie(), false});
  cases.push_back({"episode with its show's poster", episode()});
  store::ItemRow season;
  season.ID = 4;
  season.MetadataType = "season";
  // Show 3 has a poster on disk, yet the golden season has null for grandparentImages, since a
  // season does not get them.
  season.GrandparentID = 3;
  season.ChildCount = 6;
  season.Idx = 1;
  cases.push_back({"season", season});
  store::ItemRow show;
  show.ID = 3;
  // The type alone decides how a missing child count reads: 0 for this show, null for the row
  // without a type below.
  show.MetadataType = "show";
  show.Title = "Show";
  cases.push_back({"show with artwork", show});
  // Pins the defaults: id "0", an empty type, and dates at the epoch because the time stamps are
  // 0.
  cases.push_back({"empty row", store::ItemRow{}});
  // The card holds its own copy of the movie, and that copy is what gets written.
  cases.push_back({"resumed card", fullMovie(), false, store::OnDeckRow{fullMovie(), 1700000999999, true}});
  // A play time of 0 gives playedAt null.
  cases.push_back({"next-up card", episode(), false, store::OnDeckRow{episode(), 0, false}});
  return cases;
}

// Artwork: the show has a poster and a thumb, the movie a backdrop only.
void writeArtwork(const std::string& assets) {
  // The directories come first because an ofstream does not create them; without them the writes
  // would fail silently and the image flags would be false.
  std::filesystem::create_directories(assets + "/items/3");
  std::filesystem::create_directories(assets + "/items/42");
  // Left empty on purpose: a directory without pictures must still give three false flags for the
  // episode.
  std::filesystem::create_directories(assets + "/items/5");
  std::ofstream(assets + "/items/3/poster.jpg") << "x";
  // Shows in the show's own images only; the episode's grandparentImages names the poster and
  // nothing else.
  std::ofstream(assets + "/items/3/thumb.jpg") << "x";
  std::ofstream(assets + "/items/42/backdrop.jpg") << "x";
}

// Each case's reply text (HTML-safe, as every reply is written); the rest derive from these.
const std::map<std::string, std::string> Golden = {
    {"full movie, owner's detail",
     R"json({"addedAt":"2023-11-14T22:13:20Z","airDate":null,"childCount":null,"contentRating":"R","externalIds":[{"id":"tt0133093",)json"
     R"json("provider":"imdb"},{"id":"603","provider":"tmdb"}],"genres":["Action","Sci-Fi \u0026 \u003cFantasy\u003e"],)json"
     R"json("grandparentId":null,"grandparentImages":null,"grandparentTitle":null,"guid":"orvo://movie/tmdb-603",)json"
     R"json("id":"42","images":{"backdrop":true,"poster":false,"thumb":false},"index":null,"key":"/v1/items/42",)json"
     R"json("media":[{"audioCodec":"eac3","bitrate":25640000,"container":"matroska","durationMs":0,"height":2160,)json"
     R"json("id":"7","parts":[{"container":"matroska","durationMs":8160500,"fileName":"The Matrix \u003c1999\u003e \u0026 more.mkv",)json"
     R"json("id":"9","path":"/media/films/The Matrix (1999)/The Matrix \u003c1999\u003e \u0026 more.mkv","sizeBytes":40000000000,)json"
     R"json("streams":[{"bitDepth":10,"bitrate":25000000,"channels":0,"chromaLocation":"left","codec":"hevc",)json"
     R"json("codecTag":"hvc1","codedHeight":2176,"codedWidth":3840,"colorPrimaries":"bt2020","colorRange":"tv",)json"
     R"json("colorSpace":"bt2020nc","colorTransfer":"smpte2084","default":true,"dolbyVision":{"blCompatId":1,)json"
     R"json("blPresent":true,"elPresent":false,"level":6,"profile":8,"rpuPresent":true},"external":false,"fieldOrder":"progressive",)json"
     R"json("forced":false,"frameRate":23.976023976023978,"hdr10Plus":true,"hearingImpaired":false,"height":2160,)json"
     R"json("index":0,"language":"und","level":153,"pixelFormat":"yuv420p10le","profile":"Main 10","refFrames":1,)json"
     R"json("sampleAspectRatio":"1:1","source":"","title":"Main \u003cfeature\u003e \u0026 \"more\"","type":"video",)json"
     R"json("videoRange":"DOVIWithHDR10Plus","width":3840},{"bitrate":640000,"channelLayout":"5.1(side)","channels":6,)json"
     R"json("codec":"eac3","default":false,"external":false,"forced":true,"frameRate":0,"hearingImpaired":false,)json"
     R"json("height":0,"index":1,"language":"fra","sampleRate":48000,"source":"","title":"Français\u2028commentary",)json"
     R"json("type":"audio","width":0},{"bitrate":0,"channels":0,"codec":"subrip","default":false,"external":true,)json"
     R"json("forced":false,"frameRate":0,"hearingImpaired":true,"height":0,"index":2,"language":"eng","source":"opensubtitles",)json"
     R"json("title":"","type":"subtitle","width":0}]},{"container":"matroska","durationMs":0,"fileName":"part2.mkv",)json"
     R"json("id":"10","path":"/media/films/The Matrix (1999)/part2.mkv","sizeBytes":0,"streams":[]}],"videoCodec":"hevc",)json"
     R"json("width":3840},{"audioCodec":"","bitrate":0,"container":"","durationMs":8100000,"height":0,"id":"8",)json"
     R"json("parts":[],"videoCodec":"","width":0}],"onDeck":null,"parentId":null,"parentIndex":null,"rating":8.7,)json"
     R"json("ratings":[{"provider":"imdb","value":8.7,"votes":2000000},{"provider":"tmdb","value":8},{"provider":"tiny",)json"
     R"json("value":1e-7,"votes":0}],"releaseDate":"1999-03-31","runtimeMs":8100000,"sortTitle":"Matrix","studio":"Warner \u0026 Co",)json"
     R"json("summary":"A line\nand a bad byte � here","tagline":"Free your mind","title":"The \u003cMatrix\u003e \u0026 \"Co\" \\ tab\there\u0001",)json"
     R"json("type":"movie","updatedAt":"1969-12-31T23:59:59Z","userState":{"audioStreamIndex":1,"lastPlayedAt":"2023-11-14T22:29:59Z",)json"
     R"json("rating":4.5,"subtitleStreamIndex":-1,"viewCount":3,"viewOffsetMs":123456,"watched":true},"year":1999})json"},
    {"episode with its show's poster",
     R"json({"addedAt":"1970-01-01T00:00:00Z","airDate":"2020-01-02","childCount":null,"contentRating":"","externalIds":[],)json"
     R"json("genres":[],"grandparentId":"3","grandparentImages":{"poster":true},"grandparentTitle":"Show","guid":"orvo://episode/tvdb-1",)json"
     R"json("id":"5","images":{"backdrop":false,"poster":false,"thumb":false},"index":2,"key":"/v1/items/5",)json"
     R"json("media":[{"audioCodec":"","bitrate":0,"container":"","durationMs":0,"height":0,"id":"12","parts":[{"container":"",)json"
     R"json("durationMs":0,"fileName":"relative.mp4","id":"11","sizeBytes":0,"streams":[{"bitrate":0,"channels":0,)json"
     R"json("codec":"","default":false,"external":false,"forced":false,"frameRate":25,"hearingImpaired":false,)json"
     R"json("height":0,"index":0,"language":"","level":0,"source":"","title":"","type":"video","videoRange":"SDR",)json"
     R"json("width":0}]}],"videoCodec":"","width":0}],"onDeck":null,"parentId":"4","parentIndex":1,"rating":null,)json"
     R"json("ratings":[],"releaseDate":null,"runtimeMs":0,"sortTitle":"","studio":"","summary":"","tagline":"",)json"
     R"json("title":"Pilot","type":"episode","updatedAt":"1970-01-01T00:00:00Z","userState":{"audioStreamIndex":null,)json"
     R"json("lastPlayedAt":null,"rating":null,"subtitleStreamIndex":null,"viewCount":0,"viewOffsetMs":0,"watched":false},)json"
     R"json("year":null})json"},
    {"season",
     R"json({"addedAt":"1970-01-01T00:00:00Z","airDate":null,"childCount":6,"contentRating":"","externalIds":[],)json"
     R"json("genres":[],"grandparentId":"3","grandparentImages":null,"grandparentTitle":null,"guid":"","id":"4",)json"
     R"json("images":{"backdrop":false,"poster":false,"thumb":false},"index":1,"key":"/v1/items/4","media":[],)json"
     R"json("onDeck":null,"parentId":null,"parentIndex":null,"rating":null,"ratings":[],"releaseDate":null,)json"
     R"json("runtimeMs":0,"sortTitle":"","studio":"","summary":"","tagline":"","title":"","type":"season","updatedAt":"1970-01-01T00:00:00Z",)json"
     R"json("userState":{"audioStreamIndex":null,"lastPlayedAt":null,"rating":null,"subtitleStreamIndex":null,)json"
     R"json("viewCount":0,"viewOffsetMs":0,"watched":false},"year":null})json"},
    {"show with artwork",
     R"json({"addedAt":"1970-01-01T00:00:00Z","airDate":null,"childCount":0,"contentRating":"","externalIds":[],)json"
     R"json("genres":[],"grandparentId":null,"grandparentImages":null,"grandparentTitle":null,"guid":"","id":"3",)json"
     R"json("images":{"backdrop":false,"poster":true,"thumb":true},"index":null,"key":"/v1/items/3","media":[],)json"
     R"json("onDeck":null,"parentId":null,"parentIndex":null,"rating":null,"ratings":[],"releaseDate":null,)json"
     R"json("runtimeMs":0,"sortTitle":"","studio":"","summary":"","tagline":"","title":"Show","type":"show",)json"
     R"json("updatedAt":"1970-01-01T00:00:00Z","userState":{"audioStreamIndex":null,"lastPlayedAt":null,"rating":null,)json"
     R"json("subtitleStreamIndex":null,"viewCount":0,"viewOffsetMs":0,"watched":false},"year":null})json"},
    {"empty row",
     R"json({"addedAt":"1970-01-01T00:00:00Z","airDate":null,"childCount":null,"contentRating":"","externalIds":[],)json"
     R"json("genres":[],"grandparentId":null,"grandparentImages":null,"grandparentTitle":null,"guid":"","id":"0",)json"
     R"json("images":{"backdrop":false,"poster":false,"thumb":false},"index":null,"key":"/v1/items/0","media":[],)json"
     R"json("onDeck":null,"parentId":null,"parentIndex":null,"rating":null,"ratings":[],"releaseDate":null,)json"
     R"json("runtimeMs":0,"sortTitle":"","studio":"","summary":"","tagline":"","title":"","type":"","updatedAt":"1970-01-01T00:00:00Z",)json"
     R"json("userState":{"audioStreamIndex":null,"lastPlayedAt":null,"rating":null,"subtitleStreamIndex":null,)json"
     R"json("viewCount":0,"viewOffsetMs":0,"watched":false},"year":null})json"},
};

// Changes the first match only. A missing `from` fails the test and returns the text unchanged, so
// an edit to Golden that breaks a derived case is reported at its cause.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws when the position is npos, so the failed search must not reach it.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The cases whose text is another's with a member changed: no paths outside the owner's detail,
// and onDeck filled for a card.
std::string expected(const std::string& name) {
  if (Golden.contains(name)) return Golden.at(name);
  std::string plain =
      replaced(replaced(Golden.at("full movie, owner's detail"),
                        R"("path":"/media/films/The Matrix (1999)/The Matrix \u003c1999\u003e \u0026 more.mkv",)", ""),
               R"("path":"/media/films/The Matrix (1999)/part2.mkv",)", "");
  if (name == "full movie, plain") return plain;
  if (name == "resumed card")
    return replaced(plain, R"("onDeck":null)", R"("onDeck":{"playedAt":"2023-11-14T22:29:59Z","resume":true})");
  // Reached by every name not handled above. A new case without its own Golden entry or branch
  // would be compared with the next-up card.
  return replaced(Golden.at("episode with its show's poster"), R"("onDeck":null)",
                  R"("onDeck":{"playedAt":null,"resume":false})");
}

std::string written(const std::function<void(base::JSONWriter&)>& write) {
  std::string text;
  // The writer fills `text` by reference, so the string must be declared before it and outlive it.
  base::JSONWriter o(text, true);
  write(o);
  return text;
}

TEST(ItemText, ByteForByte) {
  orvo::testing::TempDir dir;
  std::string assets = dir.file("assets");
  // The pictures are in place before `art` is built over the directory; the same `art` then serves
  // every case and the list.
  writeArtwork(assets);
  Artwork art(assets);
  for (const auto& c : textCases()) {
    SCOPED_TRACE(c.name);
    std::string got = written([&](base::JSONWriter& o) {
      // A card goes through its own writer, which fills onDeck; in the golden text of a plain item
      // that member is null.
      if (c.card) {
        writeOnDeckItem(o, art, *c.card);
      } else {
        writeItem(o, art, c.row, c.withPaths);
      }
    });
    EXPECT_EQ(got, expected(c.name));
  }
  // A list: the plain forms in order, then the meta.
  std::string list = written([&](base::JSONWriter& o) {
    o.BeginObject();
    o.Key("items");
    // No path flag is passed, so the movie must appear in its plain form, not as the owner's
    // detail.
    writeItems(o, art, {fullMovie(), episode()});
    o.Key("meta");
    // The total is written as given: 70, although the list holds two items.
    writeListMeta(o, ListMeta{5, 2, 70, 12u});
    o.EndObject();
  });
  // The list must be the single items' texts joined by commas, so an item reads the same alone and
  // in a list.
  EXPECT_EQ(list, R"({"items":[)" + expected("full movie, plain") + "," + expected("episode with its show's poster") +
                      R"(],"meta":{"offset":5,"limit":2,"total":70,"seed":12}})");
}

}  // namespace
