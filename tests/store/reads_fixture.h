// A small catalogue for the read tests: a film library, a show library with specials and two
// numbered seasons, and the state of two users. Files go in through the scanner's commit;
// tags, ratings, match state and user state are written directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/browse_filter.h"
#include "store/facets.h"
#include "store/item_rows.h"
#include "write_fixture.h"

namespace orvo::store {

// Builds one fixed catalogue before each test and keeps the ids that the tests compare against.
// SetUp commits six films and then seven episodes, moving the clock before the commits so that the
// recently-added order is known. The tags, ratings and match data are written after the films,
// because those statements need the ids that the commits returned. Season and show ids are then
// read back through the parent links of the episodes. User state starts empty; a test adds what it
// needs through state(), and ids() and titles() reduce rows to values that are easy to compare.
class ReadsTest : public WriteFixture {
 protected:
  static constexpr const char* alice = "alice";
  static constexpr const char* bob = "bob";

  struct Film {
    std::string title, sort;
    std::optional<int> year;
    int width, height;
    std::string videoCodec, transfer, codecTag;
    std::string audioLang, subLang;
  };

  void SetUp() override {
    WriteFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code would go on to use a catalogue that was not set up.
    if (HasFatalFailure()) return;
    films_ = library("movie", {"/media/films"});
    shows_ = library("show", {"/media/shows"});

    const std::vector<Film> films = {
        {"The Matrix", "matrix", 1999, 1920, 1080, "h264", "", "", "eng", "eng"},
        {"The Matrix Reloaded", "matrix reloaded", 2003, 3840, 2160, "hevc", "smpte2084", "", "eng", ""},
        {"Amélie", "amelie", 2001, 1280, 720, "h264", "", "", "fre", "eng"},
        {"Star Wars: Episode IV - A New Hope", "star wars episode iv a new hope", 1977, 720, 576, "h264", "", "", "eng",
         ""},
        {"100% Real_Deal", "100% real_deal", std::nullopt, 3840, 2160, "hevc", "", "dvh1", "", ""},
        {"Épopée", "épopée", 1988, 0, 0, "", "", "", "", ""},
    };
    for (std::size_t k = 0; k < films.size(); ++k) {
      const auto& f = films[k];
      // Films are one second apart, so a higher index means a more recently added film. Film 5
      // gets 1'700'000'005'000, still earlier than the first Night Watch episode at
      // 1'700'000'101'000.
      clock_ = 1'700'000'000'000 + static_cast<int64_t>(k) * 1000;
      ProbedFile pf = file("/media/films/" + f.sort + ".mkv", "film-" + std::to_string(k), f.title);
      pf.SortTitle = f.sort;
      pf.Year = f.year;
      pf.Width = f.width;
      pf.Height = f.height;
      pf.VideoCodec = f.videoCodec;
      pf.DurationMs = 1000 * static_cast<int64_t>(k + 1);
      pf.Bitrate = 1000 * static_cast<int64_t>(k + 1);
      pf.ProbeVersion = 3;
      // An empty codec or language means that the film has no such stream. The last film has none
      // of the three, which gives the tests an item whose part carries no streams at all.
      if (!f.videoCodec.empty()) {
        mediafacts::ProbedStream v;
        v.Index = 0;
        v.Type = "video";
        v.Codec = f.videoCodec;
        v.Width = f.width;
        v.Height = f.height;
        v.ColorTransfer = f.transfer;
        v.CodecTag = f.codecTag;
        // Of the six films this holds for "100% Real_Deal" alone, so it is the one film with the
        // DV fields set.
        if (f.codecTag == "dvh1") v.DVProfile = 8, v.DVRPU = true, v.DVBL = true, v.DVBLCompatID = 1;
        pf.Streams.push_back(v);
      }
      if (!f.audioLang.empty()) {
        mediafacts::ProbedStream a;
        a.Index = 1;
        a.Type = "audio";
        a.Codec = "aac";
        a.Language = f.audioLang;
        pf.Streams.push_back(a);
      }
      if (!f.subLang.empty()) {
        mediafacts::ProbedStream s;
        s.Index = 2;
        s.Type = "subtitle";
        s.Codec = "subrip";
        s.Language = f.subLang;
        pf.Streams.push_back(s);
      }
      film_.push_back(commitOne(films_, pf).ItemID);
    }
    // Tag 4 has the name of genre 1 but the type 'mood', and it is put on film 2, so a genre read
    // that ignores the type would wrongly give that film Action. Film 0 gets Sci-Fi before Action
    // and tmdb before imdb, so a read that returns them by name must have sorted them.
    exec("UPDATE items SET content_rating = 'R', studio = 'WB', rating = 8.7 WHERE id = " + id(film_[0]) + ";" +
         "UPDATE items SET content_rating = 'R', studio = 'WB' WHERE id = " + id(film_[1]) + ";" +
         "UPDATE items SET content_rating = 'PG-13', studio = 'UGC', rating = 7.5 WHERE id = " + id(film_[2]) + ";" +
         "UPDATE items SET content_rating = 'PG', rating = 9.1 WHERE id = " + id(film_[3]) + ";" +
         "UPDATE items SET content_rating = 'Unrated' WHERE id = " + id(film_[4]) + ";" +
         "INSERT INTO tags(id, type, name) VALUES (1, 'genre', 'Action'), (2, 'genre', 'Sci-Fi'),"
         " (3, 'genre', 'Comedy'), (4, 'mood', 'Action');" +
         "INSERT INTO taggings(tag_id, item_id) VALUES (2, " + id(film_[0]) + "), (1, " + id(film_[0]) + "), (1, " +
         id(film_[1]) + "), (3, " + id(film_[2]) + "), (2, " + id(film_[3]) + "), (4, " + id(film_[2]) + ");" +
         "INSERT INTO item_ratings(item_id, provider, value, votes) VALUES (" + id(film_[0]) +
         ", 'tmdb', 8.2, 100), (" + id(film_[0]) + ", 'imdb', 8.7, NULL);" +
         "INSERT INTO item_metadata_state(item_id, provider_base, provider_guid, matched_at, refreshed_at)"
         " VALUES (" +
         id(film_[0]) + ", 'http://meta', 'orvo://movie/tmdb-603', 1, 1);" +
         "UPDATE items SET guid = 'orvo://movie/tmdb-603' WHERE id = " + id(film_[0]) + ";" +
         "INSERT INTO item_external_ids(item_id, provider, external_id) VALUES (" + id(film_[0]) + ", 'tmdb', '603');");

    // Night Watch: specials S0E1, season 1 E1-E3, season 2 E1-E2; added in that order.
    int64_t t = 1'700'000'100'000;
    // The step comes before the commit, so the special gets 1'700'000'101'000 and the last
    // episode, S2E2, gets 1'700'000'106'000. The order of the calls below is therefore the order
    // of age.
    auto ep = [&](int season, int number) {
      clock_ = t += 1000;
      auto r = episode(shows_, "Night Watch", season, number,
                       "/media/shows/nw/s" + std::to_string(season) + "e" + std::to_string(number) + ".mkv",
                       "nw-" + std::to_string(season) + "-" + std::to_string(number));
      return r.ItemID;
    };
    special_ = ep(0, 1);
    for (int e = 1; e <= 3; ++e) s1_.push_back(ep(1, e));
    for (int e = 1; e <= 2; ++e) s2_.push_back(ep(2, e));
    // Two steps up from an episode lead through its season to the show.
    show_ = scalar("SELECT parent_id FROM items WHERE id = (SELECT parent_id FROM items WHERE id = ?)", s1_[0]);
    season0_ = scalar("SELECT parent_id FROM items WHERE id = ?", special_);
    season1_ = scalar("SELECT parent_id FROM items WHERE id = ?", s1_[0]);
    season2_ = scalar("SELECT parent_id FROM items WHERE id = ?", s2_[0]);
    // An older show with only specials.
    clock_ = 1'600'000'000'000;
    oddSpecial_ = episode(shows_, "Odd Specials", 0, 1, "/media/shows/odd/s0e1.mkv", "odd-0-1").ItemID;
    oddShow_ = scalar("SELECT parent_id FROM items WHERE id = (SELECT parent_id FROM items WHERE id = ?)", oddSpecial_);
    // The clock ends later than everything committed above, so whatever a test adds without
    // setting the clock is the newest.
    clock_ = 1'800'000'000'000;
  }

  static std::string id(int64_t v) { return std::to_string(v); }

  // Writes a user's state row.
  void state(const std::string& who, int64_t item, bool watched, int64_t offset, std::optional<int64_t> viewedAt,
             int64_t viewCount = 0) {
    // A second call for the same user and item replaces the four listed fields and keeps the rest
    // of the row, such as a rating or chosen streams. Tests use this to turn a finished film into
    // an unfinished one.
    auto r = dbs_.catalogue->Exec(
        ctx_,
        "INSERT INTO user_item_state(principal_id, item_id, watched, view_offset_ms, view_count, last_viewed_at,"
        " updated_at) VALUES (?, ?, ?, ?, ?, ?, 1) ON CONFLICT(principal_id, item_id) DO UPDATE SET"
        " watched = excluded.watched, view_offset_ms = excluded.view_offset_ms, view_count = excluded.view_count,"
        " last_viewed_at = excluded.last_viewed_at",
        who, item, watched, offset, viewCount, viewedAt);
    ASSERT_TRUE(r) << r.error().Message();
  }

  static std::vector<int64_t> ids(const std::vector<ItemRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
  static std::vector<std::string> titles(const std::vector<ItemRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Title);
    return out;
  }

  int64_t films_ = 0, shows_ = 0;
  // In the order of the list in SetUp, so film_[0] is The Matrix and film_[5] is Épopée.
  std::vector<int64_t> film_;
  int64_t show_ = 0, season0_ = 0, season1_ = 0, season2_ = 0, special_ = 0;
  // Indexed from zero while episodes count from one: s1_[2] is S1E3.
  std::vector<int64_t> s1_, s2_;
  int64_t oddShow_ = 0, oddSpecial_ = 0;
};

}  // namespace orvo::store
