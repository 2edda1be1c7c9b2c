/*
 * Ties subtitle files to videos by name and reads language, flags and title from what is left of
 * the name. associateSidecars first gathers the ".idx" names, then for each subtitle picks the
 * folder whose videos may own it, lets matchVideo choose one of them, and hands the leftover name
 * to parseSubtitleTokens. Path and codec are filled in last, on a copy of the parsed tokens.
 */
#include "scanner/sidecars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/paths.h"
#include "lang/normalize.h"
#include "scanner/extensions.h"
#include "scanner/names.h"
#include "scanner/strings.h"

namespace orvo::scanner {
namespace {

// The byte length of the start of s that equals prefix under simple Unicode case folding;
// none when s does not begin with it. Invalid UTF-8 bytes compare as themselves.
std::optional<std::size_t> FoldPrefix(std::string_view s, std::string_view prefix) {
  // i and j advance separately because characters that fold alike can differ in byte length: the
  // Kelvin sign takes three bytes, "k" one. The result is therefore a length in s, not
  // prefix.size().
  int32_t i = 0, j = 0;
  auto n = static_cast<int32_t>(s.size()), m = static_cast<int32_t>(prefix.size());
  while (j < m) {
    if (i >= n) return std::nullopt;
    int32_t i0 = i, j0 = j;
    UChar32 a, b;
    U8_NEXT(s.data(), i, n, a);
    U8_NEXT(prefix.data(), j, m, b);
    if (a < 0 || b < 0) {
      if (s.substr(i0, i - i0) != prefix.substr(j0, j - j0)) return std::nullopt;
      continue;
    }
    if (a != b && u_foldCase(a, U_FOLD_CASE_DEFAULT) != u_foldCase(b, U_FOLD_CASE_DEFAULT)) return std::nullopt;
  }
  return static_cast<std::size_t>(i);
}

// Equal when b is a prefix that uses up the whole of a; a failed match holds no value and so never
// equals a.size().
bool EqualFold(std::string_view a, std::string_view b) { return FoldPrefix(a, b) == a.size(); }

bool IsSubsFolder(std::string_view name) {
  std::string lower = LowerASCII(name);
  return lower == "subs" || lower == "subtitles";
}

std::string_view WithoutExt(std::string_view path) {
  path.remove_suffix(base::PathExt(path).size());
  return path;
}

}  // namespace

std::pair<std::string, std::string> matchVideo(const std::vector<std::string>& videos, std::string_view subtitle,
                                               std::string_view hint) {
  std::string_view stem = StemOf(subtitle);
  if (!hint.empty()) {
    for (const std::string& v : videos) {
      if (EqualFold(StemOf(v), hint)) return {v, std::string(stem)};
    }
    return {};
  }
  const std::string* best = nullptr;
  std::size_t bestLen = 0, bestEnd = 0;
  for (const std::string& v : videos) {
    std::string_view vs = StemOf(v);
    std::optional<std::size_t> end = FoldPrefix(stem, vs);
    // The video's name must end where the stem ends or at a dot, so "Film" takes "Film.en" but not
    // "Film 2.en".
    if (!end || (*end < stem.size() && stem[*end] != '.')) continue;
    // The longest name wins: for "Film.Part2.en", "Film.Part2" beats "Film". On a tie the earlier
    // video stays.
    if (!best || vs.size() > bestLen) {
      best = &v;
      bestLen = vs.size();
      bestEnd = *end;
    }
  }
  if (best) {
    std::string_view rest = stem.substr(bestEnd);
    if (rest.starts_with('.')) rest.remove_prefix(1);
    return {*best, std::string(rest)};
  }
  // A folder's only video takes a subtitle even when the names disagree; the whole stem is then
  // read as tokens.
  if (videos.size() == 1) return {videos.front(), std::string(stem)};
  return {};
}

store::ExternalSubtitle parseSubtitleTokens(std::string_view rest) {
  store::ExternalSubtitle out;
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // Runs one step past the end so that the last token, which no separator follows, is handled too.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != '.' && rest[i] != '_') continue;
    std::string_view token = rest.substr(start, i - start);
    start = i + 1;
    if (token.empty()) continue;
    std::string lower = LowerASCII(token);
    // "hi" is also the code for Hindi, so it counts as a flag only once a language is set: "en.hi"
    // can set it, while a leading "hi" goes to lang::Normalize.
    if (lower == "cc" || lower == "sdh" || (lower == "hi" && !out.Language.empty())) {
      out.HearingImpaired = true;
    } else if (lower == "forced") {
      out.Forced = true;
    } else if (lower == "default") {
      out.Default = true;
    } else if (lower == "und" || lower == "unknown") {
      continue;
    } else if (std::string language = out.Language.empty() ? lang::Normalize(token) : ""; !language.empty()) {
      // Only the first language found is kept; a later one is not normalized and ends up among the
      // title words.
      out.Language = std::move(language);
    } else {
      words.push_back(token);
    }
  }
  out.Title = JoinWords(words, " ");
  return out;
}

SidecarAssociation associateSidecars(const VideoFolders& videos, const std::vector<std::string>& subtitles) {
  // Gathered before the main loop because a ".sub" may be listed ahead of its ".idx". The views
  // point into subtitles, which outlives the set.
  std::unordered_set<std::string_view> idxStems;
  for (const std::string& s : subtitles) {
    if (LowerASCII(base::PathExt(s)) == ".idx") idxStems.insert(WithoutExt(s));
  }
  static const std::vector<std::string> kNoVideos;
  // A library's subtitle names repeat a few token sets ("en", "en.forced"): each is read once.
  std::unordered_map<std::string, store::ExternalSubtitle> tokens;
  SidecarAssociation out;
  for (const std::string& s : subtitles) {
    std::string ext = LowerASCII(base::PathExt(s));
    std::string_view codec = SubtitleCodec(ext);
    if (codec.empty()) continue;
    if (ext == ".sub" && idxStems.contains(WithoutExt(s))) continue;

    std::string folder = base::PathDir(s);
    // "/m/Film/Subs/en.srt" looks for videos in "/m/Film"; "/m/Show/Subs/E01/en.srt" looks in
    // "/m/Show" with "E01" as the hint.
    std::string videoFolder = folder;
    std::string_view hint;
    if (IsSubsFolder(base::PathBase(folder))) {
      videoFolder = base::PathDir(folder);
    } else if (std::string parent = base::PathDir(folder); IsSubsFolder(base::PathBase(parent))) {
      videoFolder = base::PathDir(parent);
      hint = base::PathBase(folder);
    }
    auto it = videos.find(videoFolder);
    auto [video, rest] = matchVideo(it == videos.end() ? kNoVideos : it->second, s, hint);
    if (video.empty()) {
      out.unmatched.push_back(s);
      continue;
    }
    auto [known, fresh] = tokens.try_emplace(rest);
    if (fresh) known->second = parseSubtitleTokens(rest);
    // A copy, so that the cached entry stays free of any one file's path and codec.
    store::ExternalSubtitle sub = known->second;
    sub.Path = s;
    sub.Codec = std::string(codec);
    out.byVideo[video].push_back(std::move(sub));
  }
  for (auto& [video, subs] : out.byVideo) {
    std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  }
  return out;
}

}  // namespace orvo::scanner
