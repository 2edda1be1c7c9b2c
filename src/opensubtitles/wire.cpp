// The wire forms of the OpenSubtitles API: query text, retry hints, error answers, search
// answers and the typed errors.
#include <fmt/format.h>
#include <algorithm>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/json_read.h"
#include "base/text.h"
#include "opensubtitles/client.h"

namespace orvo::opensubtitles {

namespace {

// Milliseconds are dropped, and a reset time of 0, meaning none was named, prints as the year 1
// instead of 1970.
std::string resetText(int64_t resetAtMs) {
  return resetAtMs ? base::FormatRFC3339(resetAtMs / 1000) : std::string("0001-01-01T00:00:00Z");
}

}  // namespace

base::Error NewQuotaError(int64_t remaining, int64_t resetAtMs) {
  return base::Error::WithRecord(
      fmt::format("{} (remaining {}, resets {})", ErrQuota.text, remaining, resetText(resetAtMs)), ErrQuota,
      QuotaError{remaining, resetAtMs});
}

base::Error NewUpstreamError(int status, std::string message) {
  // The text is built first because message is moved into the record on the next line.
  std::string text = fmt::format("opensubtitles: upstream status {}: {}", status, message);
  return base::Error::WithRecord(std::move(text), ErrUpstream, UpstreamError{status, std::move(message)}, status);
}

// For example, languages=EN, an empty moviehash and query=Heat give "?languages=en&query=heat".
// Sorting compares the keys as passed, before they are lowered, and repeated keys keep their given
// order.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [k, v] : params)
    if (!v.empty()) kept.emplace_back(k, v);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kept) {
    out += out.empty() ? "?" : "&";
    out += base::QueryEscape(base::LowerASCII(k)) + "=" + base::QueryEscape(base::LowerASCII(v));
  }
  return out;
}

// "7" waits 7 s, "120" is cut to 10 s, and "0" or a missing header falls back to 2 s.
std::chrono::seconds retryAfterOf(std::string_view header) {
  auto n = base::ParseDecimal(base::TrimSpace(header));
  if (!n || *n < 1) return std::chrono::seconds(2);
  return std::chrono::seconds(std::min<int64_t>(*n, 10));
}

base::Error upstreamOf(int status, std::string_view body) {
  std::string msg(base::TrimSpace(body).substr(0, 200));
  // This looks only at the 200 bytes kept above, so a tag further into the body goes unnoticed.
  if (base::LowerASCII(msg).find("<html") != std::string::npos) msg = "[html error page]";
  // The whole body is parsed, not the cut text, so a JSON message replaces the fallback and may be
  // longer than 200 bytes.
  if (auto v = base::ParseJSON(body); v && v->is_object()) {
    if (const auto* m = v->as_object().if_contains("message"); m && m->is_string() && !m->get_string().empty()) {
      msg = std::string(m->get_string());
    }
  }
  return NewUpstreamError(status, std::move(msg));
}

// An unreadable body gives an empty list, which callers cannot tell from a search without hits. An
// entry of the wrong shape is skipped on its own and does not spoil the others.
std::vector<Result> parseSearch(std::string_view body) {
  std::vector<Result> out;
  auto v = base::ParseJSON(body);
  if (!v || !v->is_object()) return out;
  const auto* data = v->as_object().if_contains("data");
  if (!data || !data->is_array()) return out;
  for (const auto& entry : data->get_array()) {
    if (!entry.is_object()) continue;
    const auto* attrs = entry.as_object().if_contains("attributes");
    if (!attrs || !attrs->is_object()) continue;
    Result r;
    std::string uploaded;
    // Starts at 0 so that a missing file_id can be recognised below, where an entry without one is
    // dropped.
    int64_t fileID = 0;
    base::JSONFields f(*attrs);
    f.Text("language", r.Language);
    f.Integer("download_count", r.DownloadCount);
    f.Boolean("hearing_impaired", r.HearingImpaired);
    f.Boolean("foreign_parts_only", r.Forced);
    f.Boolean("ai_translated", r.AITranslated);
    f.Boolean("machine_translated", r.MachineTranslated);
    f.Boolean("from_trusted", r.FromTrusted);
    f.Boolean("moviehash_match", r.MovieHashMatch);
    f.Number("ratings", r.Rating);
    f.Number("fps", r.FPS);
    f.Text("upload_date", uploaded);
    f.Text("release", r.Release);
    f.Object("uploader", [&](base::JSONFields& u) { u.Text("name", r.Uploader); });
    const auto* files = attrs->as_object().if_contains("files");
    if (!files || !files->is_array() || files->get_array().empty()) continue;
    const auto& first = files->get_array().front();
    if (!first.is_object()) continue;
    base::JSONFields ff(first);
    ff.Integer("file_id", fileID);
    ff.Text("file_name", r.FileName);
    // The outcome of both readers is asked for only once, after all their reads; a failure in
    // either drops the whole entry.
    if (!f.Outcome() || !ff.Outcome() || fileID == 0) continue;
    r.FileID = fileID;
    // Nanoseconds become milliseconds. A date that cannot be parsed leaves 0 and keeps the entry.
    if (auto ns = base::ParseRFC3339(uploaded)) r.UploadedAtMs = *ns / 1'000'000;
    out.push_back(std::move(r));
  }
  // A hash match with 5 downloads comes before a non-match with 9000. The sort must be stable so
  // that equal entries stay in answer order.
  std::stable_sort(out.begin(), out.end(), [](const Result& a, const Result& b) {
    if (a.MovieHashMatch != b.MovieHashMatch) return a.MovieHashMatch;
    return a.DownloadCount > b.DownloadCount;
  });
  return out;
}

}  // namespace orvo::opensubtitles
