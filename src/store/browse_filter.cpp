#include "store/browse_filter.h"

#include <cctype>

#include "decision/picture.h"

namespace orvo::store {

namespace {

constexpr std::string_view tieBreakSQL = "i.sort_title ASC, i.id ASC";

bool isShow(std::string_view libraryType) { return libraryType == "show"; }

template <class T>
void inList(SqlPart& p, std::string_view prefix, const std::vector<T>& vs, std::string_view suffix = "") {
  if (vs.empty()) return;
  p.text += prefix;
  p.text += " IN (" + marks(vs.size()) + ")";
  p.text += suffix;
  for (const auto& v : vs) {
    if constexpr (std::is_integral_v<T>) p.values.emplace_back(static_cast<int64_t>(v));
    else p.values.emplace_back(std::string(v));
  }
}

std::string existsStreamSQL(std::string_view libraryType, std::string_view streamCondition) {
  return " AND EXISTS (SELECT 1 FROM media m JOIN parts p ON p.media_id = m.id JOIN streams s ON s.part_id = p.id"
         " WHERE " +
         mediaScopeSQL(libraryType) + " AND " + std::string(streamCondition);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string mediaScopeSQL(std::string_view libraryType) {
  if (isShow(libraryType)) return "m.item_id IN (SELECT e.id FROM " + std::string(showEpisodesSQL) + ")";
  return "m.item_id = i.id";
}

namespace {

// The bucket of a number of lines, as SQL over the expression l (evaluated once per WHEN).
std::string bucketOfLines(const std::string& l) {
  return "CASE WHEN " + l + " >= 4320 THEN '8k' WHEN " + l + " >= 2000 THEN '4k' WHEN " + l +
         " >= 1080 THEN '1080p' WHEN " + l + " >= 720 THEN '720p' ELSE 'sd' END";
}

std::string bucketOfLines(int lines) {
  return lines >= 4320 ? "8k" : lines >= 2000 ? "4k" : lines >= 1080 ? "1080p" : lines >= 720 ? "720p" : "sd";
}

}  // namespace

std::string resLinesSQL(std::string_view m) {
  const std::string w = std::string(m) + ".width", h = std::string(m) + ".height";
  std::string s =
      "(CASE WHEN " + h + " IS NULL OR " + h + " <= 0 THEN NULL WHEN " + w + " IS NULL OR " + w + " <= 0 THEN " + h;
  for (const auto& box : decision::ResolutionBoxes())
    s += " WHEN " + w + " <= " + std::to_string(box.MaxWidth) + " AND " + h + " <= " + std::to_string(box.MaxHeight) +
         " THEN " + std::to_string(box.Lines);
  s += " ELSE " + h + " END)";
  return s;
}

// The bucket of the lines of resLinesSQL, written over width and height directly: each row of
// the table gives a fixed bucket, and the rows that give the height itself bucket the height.
// One pass over the table instead of one per bucket threshold.
std::string resBucketSQL(std::string_view m) {
  const std::string w = std::string(m) + ".width", h = std::string(m) + ".height";
  const std::string ofHeight = bucketOfLines(h);
  std::string s = "(CASE WHEN " + h + " IS NULL OR " + h + " <= 0 THEN NULL WHEN " + w + " IS NULL OR " + w +
                  " <= 0 THEN " + ofHeight;
  for (const auto& box : decision::ResolutionBoxes())
    s += " WHEN " + w + " <= " + std::to_string(box.MaxWidth) + " AND " + h + " <= " + std::to_string(box.MaxHeight) +
         " THEN '" + bucketOfLines(box.Lines) + "'";
  s += " ELSE " + ofHeight + " END)";
  return s;
}

std::string videoRangeSQL() {
  return "(CASE"
         " WHEN COALESCE(s.dv_profile, 0) IN (5, 7, 8, 10) AND ((s.dv_rpu = 1 AND s.dv_bl = 1"
         " AND COALESCE(s.dv_bl_compat_id, 0) IN (0, 1, 2, 4, 6)) OR lower(s.codec_tag) IN ('dovi', 'dvh1', 'dvhe', "
         "'dav1'))"
         " THEN 'dv'"
         " WHEN lower(s.codec_tag) IN ('dovi', 'dvh1', 'dvhe', 'dav1') THEN 'sdr'"
         " WHEN lower(s.color_transfer) IN ('smpte2084', 'arib-std-b67') THEN 'hdr'"
         " WHEN COALESCE(s.color_transfer, '') = '' AND (s.hdr_metadata = 1 OR (COALESCE(p.probe_version, 0) < 2"
         " AND s.codec = 'hevc' AND instr(s.profile, 'Main 10') > 0)) THEN 'hdr'"
         " ELSE 'sdr' END)";
}

std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

SqlPart browseWhere(int64_t libraryID, const AllowedLibs& allowed, const ItemFilter* filter,
                    std::string_view principalID) {
  SqlPart p;
  p.text = " i.library_id = ? AND i.deleted_at IS NULL AND i.parent_id IS NULL";
  p.values.emplace_back(libraryID);
  auto slice = librarySliceSQL(allowed);
  p.text += slice.text;
  appendValues(p.values, slice.values);
  auto f = filterSQL(filter, principalID);
  p.text += f.text;
  appendValues(p.values, f.values);
  return p;
}

bool filterReadsUserState(const ItemFilter* filter) { return filter && (filter->Watched || filter->InProgress); }

SqlPart filterSQL(const ItemFilter* filter, std::string_view principalID) {
  SqlPart p;
  if (!filter) return p;
  const ItemFilter& f = *filter;
  const bool show = isShow(f.LibraryType);
  const std::string principal(principalID);

  if (f.Matched)
    p.text += std::string(*f.Matched ? " AND EXISTS" : " AND NOT EXISTS") +
              " (SELECT 1 FROM item_metadata_state ms WHERE ms.item_id = i.id)";

  if (f.Watched) {
    const std::string unwatchedEpisode =
        "(SELECT 1 FROM " + std::string(showEpisodesSQL) +
        " AND NOT EXISTS (SELECT 1 FROM user_item_state u WHERE u.item_id = e.id AND u.principal_id = ?"
        " AND u.watched = 1))";
    if (show && *f.Watched)
      p.text += " AND EXISTS (SELECT 1 FROM " + std::string(showEpisodesSQL) + ") AND NOT EXISTS " + unwatchedEpisode;
    else if (show) p.text += " AND EXISTS " + unwatchedEpisode;
    else
      p.text += std::string(*f.Watched ? " AND EXISTS" : " AND NOT EXISTS") +
                " (SELECT 1 FROM user_item_state u WHERE u.item_id = i.id AND u.principal_id = ? AND u.watched = 1)";
    p.values.emplace_back(principal);
  }

  if (f.InProgress) {
    p.text += *f.InProgress ? " AND EXISTS" : " AND NOT EXISTS";
    if (show)
      p.text +=
          " (SELECT 1 FROM items se JOIN items e ON e.parent_id = se.id JOIN user_item_state u ON u.item_id = e.id"
          " WHERE se.parent_id = i.id AND e.deleted_at IS NULL AND u.principal_id = ? AND u.view_offset_ms > 0)";
    else
      p.text +=
          " (SELECT 1 FROM user_item_state u WHERE u.item_id = i.id AND u.principal_id = ? AND u.view_offset_ms > 0)";
    p.values.emplace_back(principal);
  }

  inList(p,
         " AND EXISTS (SELECT 1 FROM taggings tg JOIN tags t ON t.id = tg.tag_id"
         " WHERE tg.item_id = i.id AND t.type = 'genre' AND t.name",
         f.Genres, ")");
  inList(p, " AND i.year", f.Years);
  inList(p, " AND (i.year / 10) * 10", f.Decades);
  inList(p, " AND i.content_rating", f.ContentRatings);
  inList(p, " AND i.studio", f.Studios);
  inList(p, " AND EXISTS (SELECT 1 FROM media m WHERE " + mediaScopeSQL(f.LibraryType) + " AND " + resBucketSQL("m"),
         f.Resolutions, ")");
  inList(p, existsStreamSQL(f.LibraryType, "s.type = 'video' AND s.attached_pic = 0 AND " + videoRangeSQL()),
         f.VideoRanges, ")");
  inList(p, existsStreamSQL(f.LibraryType, "s.type = 'audio' AND s.language"), f.AudioLanguages, ")");
  inList(p, existsStreamSQL(f.LibraryType, "s.type = 'subtitle' AND s.language"), f.SubtitleLanguages, ")");

  // Unicode spaces too: a query of ideographic or no-break spaces alone filters nothing.
  const std::string_view query = trimSpace(f.Query);
  if (!query.empty()) {
    const std::string folded = f.QueryFolded.empty() ? lowerASCII(query) : f.QueryFolded;
    p.text += " AND (i.title LIKE ? ESCAPE '\\' OR i.sort_title LIKE ? ESCAPE '\\')";
    p.values.emplace_back("%" + likeEscape(query) + "%");
    p.values.emplace_back("%" + likeEscape(folded) + "%");
  }
  return p;
}

std::optional<SplitOrder> splitOrder(const ItemOrder& order, std::string_view libraryType) {
  const std::string_view k = order.Key;
  const std::string d = order.Desc ? " DESC, " : " ASC, ";
  // A show's kept episode value: the shows that have one come from its index in order (films and
  // shows without one are left out of it), the rest follow by title.
  const std::string episodes = !isShow(libraryType)      ? ""
                               : k == "duration"         ? "i.episodes_max_duration_ms"
                               : k == "bitrate"          ? "i.episodes_max_bitrate"
                               : k == "resolution"       ? "i.episodes_max_lines"
                               : k == "lastEpisodeAdded" ? "i.episodes_added_at"
                                                         : "";
  if (!episodes.empty())
    return SplitOrder{"user_item_state",
                      "item_id",
                      false,
                      {{false, " AND " + episodes + " IS NOT NULL", episodes + d + std::string(tieBreakSQL)},
                       {false, " AND " + episodes + " IS NULL", std::string(tieBreakSQL)}}};
  if (k != "playCount" && k != "played" && k != "userRating") return std::nullopt;
  // A show's latest view and view count are its episodes', kept per principal.
  const bool showRows = isShow(libraryType) && k != "userRating";
  // A show library's own items are few beside the state rows of episodes and films that a
  // principal has: its state runs start from its items.
  SplitOrder split{showRows ? "user_show_state" : "user_item_state",
                   showRows ? "show_id" : "item_id",
                   isShow(libraryType) && !showRows,
                   {}};
  // The state rows' copy of the title and their item's id: the tie-break, in the order of the
  // indexes of each value.
  const std::string t = "st.sort_title ASC, st." + std::string(split.itemColumn) + " ASC";
  if (k == "playCount") {
    // Counts above zero, zero (or no row), below zero; descending the other way round. The
    // repeated "<> 0" lets the runs read the index of the principal's nonzero counts.
    const OrderRun above{true, " AND st.view_count <> 0 AND st.view_count > 0", "st.view_count" + d + t};
    const OrderRun none{false, " AND COALESCE(st.view_count, 0) = 0", std::string(tieBreakSQL)};
    const OrderRun below{true, " AND st.view_count <> 0 AND st.view_count < 0", "st.view_count" + d + t};
    split.runs = order.Desc ? std::vector{above, none, below} : std::vector{below, none, above};
    return split;
  }
  const std::string column = k == "played" ? "st.last_viewed_at" : "st.rating";
  split.runs = {{true, " AND " + column + " IS NOT NULL", column + d + t},
                {false, " AND " + column + " IS NULL", std::string(tieBreakSQL)}};
  return split;
}

SqlPart orderSQL(const ItemOrder& order, std::string_view libraryType, std::string_view principalID) {
  SqlPart p;
  const std::string d = order.Desc ? " DESC" : " ASC";
  const std::string dn = d + " NULLS LAST, " + std::string(tieBreakSQL);
  const bool show = isShow(libraryType);
  const std::string_view k = order.Key;

  // A column of items with missing values last. Descending puts NULL last by itself; ascending
  // orders on "IS NULL" first, so that both directions walk an index of the library's live
  // top-level items in their exact order instead of sorting the library.
  auto column = [&](const std::string& c) {
    return order.Desc ? c + " DESC, " + std::string(tieBreakSQL)
                      : c + " IS NULL, " + c + " ASC, " + std::string(tieBreakSQL);
  };

  // The largest value of a media column over the media scope: an item keeps that of its own
  // media, a show that of its live episodes, each in a column of its own.
  auto mediaMax = [&](const std::string& own, const std::string& episodes) { return column(show ? episodes : own); };
  // A show's latest view and view count of its episodes, kept per principal.
  auto showState = [&](const std::string& c) {
    p.values.emplace_back(std::string(principalID));
    return "(SELECT us." + c + " FROM user_show_state us WHERE us.principal_id = ? AND us.show_id = i.id)";
  };

  if (k == "year") {
    p.text = column("i.year");
  } else if (k == "added" || (k == "lastEpisodeAdded" && !show)) {
    p.text = "i.added_at" + d + ", i.id" + d;
  } else if (k == "lastEpisodeAdded") {
    p.text = column("i.episodes_added_at");
  } else if (k == "played" && show) {
    p.text = showState("last_viewed_at") + dn;
  } else if (k == "played") {
    p.text = "st.last_viewed_at" + dn;
  } else if (k == "playCount" && show) {
    p.text = "COALESCE(" + showState("view_count") + ", 0)" + d + ", " + std::string(tieBreakSQL);
  } else if (k == "playCount") {
    p.text = "COALESCE(st.view_count, 0)" + d + ", " + std::string(tieBreakSQL);
  } else if (k == "rating") {
    p.text = column("i.rating");
  } else if (k == "userRating") {
    p.text = "st.rating" + dn;
  } else if (k == "released") {
    p.text = column("i.release_date");
  } else if (k == "duration") {
    p.text = mediaMax("i.max_duration_ms", "i.episodes_max_duration_ms");
  } else if (k == "bitrate") {
    p.text = mediaMax("i.max_bitrate", "i.episodes_max_bitrate");
  } else if (k == "resolution") {
    p.text = mediaMax("i.max_lines", "i.episodes_max_lines");
  } else if (k == "contentRating") {
    p.text =
        "(COALESCE(i.content_rating, '') = '') ASC, CASE i.content_rating"
        " WHEN 'G' THEN 10 WHEN 'TV-Y' THEN 11 WHEN 'TV-Y7' THEN 12 WHEN 'TV-G' THEN 13"
        " WHEN 'PG' THEN 20 WHEN 'TV-PG' THEN 21 WHEN 'PG-13' THEN 30 WHEN 'TV-14' THEN 31"
        " WHEN 'R' THEN 40 WHEN 'TV-MA' THEN 41 WHEN 'NC-17' THEN 50 ELSE 1000 END" +
        d + ", i.content_rating" + d + ", " + std::string(tieBreakSQL);
  } else {
    p.text = "i.sort_title" + d + ", i.id" + d;
  }
  return p;
}

}  // namespace orvo::store
