// Subtitles from OpenSubtitles: search for a part, download into a managed stream of the part,
// delete such a stream, and the owner's account check.
#include <re2/re2.h>

#include <fmt/format.h>
#include <unistd.h>
#include <boost/json/object.hpp>
#include <cerrno>
#include <filesystem>

#include "api/answers.h"
#include "api/item_lookup.h"
#include "api/part_files.h"
#include "api/reply.h"
#include "api/router.h"
#include "api/subtitle_routes.h"
#include "api/subtitles.h"
#include "auth/principal.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/names.h"
#include "opensubtitles/client.h"
#include "store/catalogue_writes.h"
#include "store/item_rows.h"
#include "store/subtitle_rows.h"
#include "store/user_state_store.h"

namespace orvo::api {

namespace json = boost::json;

namespace {

problem::Problem notSetUp() {
  return problem::New(503, "upstream_failed", "OpenSubtitles is not set up on this server");
}
problem::Problem badLanguage() {
  return problem::New(400, "validation_failed", "language must be an OpenSubtitles code like en or pt-br");
}

// The object with its keys in byte order.
json::object sorted(const json::object& o) {
  JSONMap m;
  for (const auto& kv : o) m.emplace(std::string(kv.key()), kv.value());
  return SortedObject(std::move(m));
}

// The whole text must match: "en" and "pt-br" pass, while "EN", "pt_br" and "" fail. The download
// puts the code into a file name, so the pattern also keeps slashes and dots out of the path.
bool validLanguage(std::string_view lang) {
  // Static, so the pattern is compiled once, at the first call, and shared by later ones.
  static const re2::RE2 pattern("[a-z]{2,3}(-[a-z]{2})?");
  return re2::RE2::FullMatch(lang, pattern);
}

}  // namespace

// Turns a client error into the answer the user sees. The three credential errors share one 503,
// the two limits become 429, and whatever matches none of the tests ends as an unreachable 502.
problem::Problem osProblem(const base::Error& err) {
  namespace os = opensubtitles;
  if (err.Is(os::ErrNoAPIKey) || err.Is(os::ErrNoAccountCredentials) || err.Is(os::ErrInvalidCredentials)) {
    return notSetUp();
  }
  if (const auto* q = err.Record<os::QuotaError>(os::ErrQuota)) {
    std::string title = "Daily subtitle download limit reached";
    // Cuts hours and minutes out of the timestamp: in "2030-01-02T13:45:00Z" the five characters
    // from offset 11 are "13:45". ResetAtMs is in milliseconds, hence the division, and a zero
    // leaves the time out of the title.
    if (q->ResetAtMs) title += " — resets " + base::FormatRFC3339(q->ResetAtMs / 1000).substr(11, 5) + " UTC";
    return problem::New(429, "rate_limited", title);
  }
  if (err.Is(os::ErrRateLimited)) {
    return problem::New(429, "rate_limited", "OpenSubtitles is rate limiting this server — try again in a moment");
  }
  if (err.Is(os::ErrUpstream)) return problem::New(502, "upstream_failed", "OpenSubtitles request failed");
  return problem::New(502, "upstream_failed", "OpenSubtitles is unreachable");
}

// events may be null; changes are then made without being published.
SubtitleRoutes::SubtitleRoutes(const config::Config& cfg, store::CatalogueWrites& writes,
                               store::UserStateStore& userState, opensubtitles::Client& subs, const ItemLookup& lookup,
                               events::Bus* events, const Answers& answers)
    : cfg_(cfg),
      writes_(writes),
      userState_(userState),
      subs_(subs),
      lookup_(lookup),
      events_(events),
      answers_(answers) {}

// Logs what the answer leaves out: the upstream status and message go to the log, while the client
// gets only the general title. An error without that record is logged only if it maps to 502, so
// running into a limit or lacking credentials adds no warning.
void SubtitleRoutes::writeOSProblem(listener::ResponseWriter& w, const listener::Request& r,
                                    const base::Error& err) const {
  const auto p = osProblem(err);
  if (const auto* up = err.Record<opensubtitles::UpstreamError>(opensubtitles::ErrUpstream)) {
    answers_.ReqLog(r).Warn("opensubtitles upstream error", {{"status", up->Status}, {"msg", up->Message}});
  } else if (p.status == 502) {
    answers_.ReqLog(r).Warn("opensubtitles request failed", {base::Err(err)});
  }
  writeProblem(w, p);
}

void SubtitleRoutes::HandleSubtitleSearch(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  // An absent language fails the pattern like an empty one: a search names its language.
  std::string lang = queryValue(r, "language");
  if (!validLanguage(lang)) return writeProblem(w, badLanguage());
  auto found = lookup_.ItemPart(r, w, *caller.principal, queryValue(r, "partId"));
  // Nothing is written here, as the lookup was handed the response writer.
  if (!found) return;
  const auto& part = found->second;
  std::string query = queryValue(r, "query");
  // Without a query the part's file name is searched for, so a part at "/films/Heat.mkv" gives
  // "Heat.mkv". The answer carries the query really used, not the empty one sent.
  if (query.empty()) query = base::PathBase(part.Path);
  auto hash = writes_.PartMovieHash(r.ctx, part.ID);
  if (!hash) return answers_.Internal(w, r, hash.error());
  auto results = subs_.Search(r.ctx, {.Language = lang, .Query = query, .MovieHash = *hash});
  if (!results) return writeOSProblem(w, r, results.error());

  json::array list;
  for (const auto& res : *results) {
    json::object m{{"fileId", res.FileID},
                   {"fileName", res.FileName},
                   {"release", res.Release},
                   {"language", res.Language},
                   {"downloadCount", res.DownloadCount},
                   {"hearingImpaired", res.HearingImpaired},
                   {"forced", res.Forced},
                   {"aiTranslated", res.AITranslated},
                   {"machineTranslated", res.MachineTranslated},
                   {"fromTrusted", res.FromTrusted},
                   {"movieHashMatch", res.MovieHashMatch},
                   {"rating", res.Rating},
                   {"fps", res.FPS},
                   {"uploader", res.Uploader}};
    // Left out when the upload time is unknown (0), rather than sent as a date in 1970.
    if (res.UploadedAtMs) m["uploadedAt"] = iso(res.UploadedAtMs);
    list.push_back(sorted(m));
  }
  // The part id goes out as text, the form in which the download body takes it back.
  writeJSON(w, 200, sorted({{"query", query}, {"partId", std::to_string(part.ID)}, {"results", std::move(list)}}));
}

// Writes the 403 itself when it answers false, so a caller must return at once and write nothing
// more.
bool SubtitleRoutes::mayManageSubtitles(listener::ResponseWriter& w, const auth::Principal& p) {
  // Managed subtitles are shared by every user of the item and spend the owner's quota: shared
  // users may search, but not download or delete.
  if (p.Role == "owner" || p.Role == "household") return true;
  writeProblem(w, problem::New(403, "forbidden", "Subtitle downloads are for the owner's household"));
  return false;
}

// Checks role, body, language and part before it turns to OpenSubtitles, then works in a fixed
// order: ask for the download link, fetch the file, add the row, select the stream, publish the
// change. A failure up to the row ends the request; what comes after it no longer changes the
// outcome.
void SubtitleRoutes::HandleSubtitleDownload(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  if (!mayManageSubtitles(w, *p)) return;
  const auto badBody = problem::New(400, "validation_failed", "Body must carry fileId and language");
  auto text = readBody(r);
  if (!text) return writeProblem(w, badBody);
  auto body = decodeObject(*text);
  if (!body) return writeProblem(w, badBody);
  // Starts at 0, so an id that was never filled in fails the check below just like a zero or
  // negative one.
  int64_t fileID = 0;
  std::string lang, partIDText;
  bool forced = false, hearingImpaired = false;
  {
    const json::value doc(std::move(*body));
    base::JSONFields f(doc);
    f.Integer("fileId", fileID);
    f.Text("language", lang);
    f.Text("partId", partIDText);
    f.Boolean("forced", forced);
    f.Boolean("hearingImpaired", hearingImpaired);
    // One check after all the fields are read: a field that did not read well shows up in the
    // outcome, and the ids start at 1.
    if (!f.Outcome() || fileID < 1) return writeProblem(w, badBody);
  }
  if (!validLanguage(lang)) return writeProblem(w, badLanguage());
  auto found = lookup_.ItemPart(r, w, *caller.principal, partIDText);
  if (!found) return;
  const auto& [item, part] = *found;

  // This may use up the owner's daily quota, so it comes after the checks that can still refuse
  // the request.
  auto dl = subs_.RequestDownload(r.ctx, fileID);
  if (!dl) return writeOSProblem(w, r, dl.error());
  // File 123 in "pt-br" is stored as "123.pt-br.srt" in the part's own folder, which keeps the
  // downloads of different parts apart.
  const std::string path = base::JoinPath(ManagedSubtitleFolder(cfg_, part.ID), fmt::format("{}.{}.srt", fileID, lang));
  if (auto ok = subs_.FetchTo(r.ctx, dl->Link, path); !ok) return writeOSProblem(w, r, ok.error());

  store::ManagedSubtitle sub{path, "subrip", lang, forced, hearingImpaired, "opensubtitles"};
  // The row is added only once the file is there, so no stream points to a file still to be
  // fetched. The index it returns identifies the stream for the selection and in the answer.
  auto index = writes_.AddManagedSubtitle(r.ctx, part.ID, sub);
  if (!index) {
    ::unlink(path.c_str());
    // The caller is told that the part is missing whatever made the insert fail; the actual cause
    // is found only in this log line.
    answers_.ReqLog(r).Warn("managed subtitle insert failed", {{"part", part.ID}, base::Err(index.error())});
    return writeProblem(w, problem::New(404, "not_found", "No such part"));
  }
  // A failed selection is only logged: file and row exist by now, so the download still counts as
  // done and the user can pick the stream by hand.
  if (auto ok = userState_.SetSubtitleSelection(r.ctx, p->UserID, item.ID, *index); !ok) {
    answers_.ReqLog(r).Warn("subtitle pre-selection failed", {{"item", item.ID}, base::Err(ok.error())});
  }
  // Published after the row is stored, so that a listener reading the item again finds the new
  // stream.
  if (events_) events_->Publish(events::kItemStreamsChanged, events::MakeData(json::object{{"itemId", item.ID}}));
  answers_.ReqLog(r).Info(
      "subtitle downloaded",
      {{"item", item.ID}, {"part", part.ID}, {"file", fileID}, {"lang", lang}, {"remaining", dl->Remaining}});

  // Built from the values at hand instead of being read back from the store. The sizes and rates
  // that mean nothing for a subtitle are sent as 0, so the stream has the same fields throughout.
  json::object stream = sorted({{"index", *index},
                                {"type", "subtitle"},
                                {"codec", "subrip"},
                                {"language", lang},
                                {"channels", 0},
                                {"width", 0},
                                {"height", 0},
                                {"bitrate", 0},
                                {"frameRate", 0},
                                {"default", false},
                                {"forced", forced},
                                {"hearingImpaired", hearingImpaired},
                                {"external", true},
                                {"source", "opensubtitles"},
                                {"title", ""}});
  writeJSON(w, 201, sorted({{"partId", std::to_string(part.ID)}, {"stream", std::move(stream)}}));
}

void SubtitleRoutes::HandleSubtitleDelete(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto& p = caller.principal;
  auto index = base::ParseDecimal(PathParam(r, "streamIndex"));
  // An index that is no plain number cannot name a stream, so "abc", "-1" and "+3" get 404 rather
  // than a validation error. This comes before the role check, so it holds for every caller.
  if (!index || *index < 0 || PathParam(r, "streamIndex").starts_with('+')) {
    return writeProblem(w, problem::New(404, "not_found", "No such subtitle"));
  }
  if (!mayManageSubtitles(w, *p)) return;
  auto found = lookup_.ItemPart(r, w, *caller.principal, queryValue(r, "partId"));
  if (!found) return;
  const auto& [item, part] = *found;
  // The item, part and index are passed together. A store error is answered as an internal one,
  // while finding nothing to delete is a 404.
  auto gone = writes_.DeleteManagedSubtitle(r.ctx, item.ID, part.ID, *index);
  if (!gone) return answers_.Internal(w, r, gone.error());
  if (!gone->Deleted) return writeProblem(w, problem::New(404, "not_found", "No such downloaded subtitle"));
  // The row is already gone, so the results of both calls are ignored and a file missing from disk
  // does not fail the request. rmdir removes only an empty folder: it stays while other subtitles
  // of the part lie in it.
  if (!gone->Path.empty()) {
    ::unlink(gone->Path.c_str());
    ::rmdir(std::filesystem::path(gone->Path).parent_path().c_str());
  }
  if (events_) events_->Publish(events::kItemStreamsChanged, events::MakeData(json::object{{"itemId", item.ID}}));
  w.WriteHeader(204);
}

// Tells apart the three credential errors that osProblem merges into one 503, because the owner
// needs to know whether the API key, the stored account or the login itself is the trouble. Other
// errors take the common path, log line included.
void SubtitleRoutes::HandleOpenSubtitlesCheck(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  namespace os = opensubtitles;
  auto acct = subs_.CheckCredentials(r.ctx);
  if (!acct) {
    const auto& err = acct.error();
    if (err.Is(os::ErrNoAPIKey)) {
      return writeProblem(w, problem::New(503, "upstream_failed",
                                          "No OpenSubtitles API key configured (set ORVO_OPENSUBTITLES_API_KEY or "
                                          "[opensubtitles] api_key in config.toml)"));
    }
    if (err.Is(os::ErrNoAccountCredentials)) {
      return writeProblem(w, problem::New(400, "validation_failed",
                                          "No OpenSubtitles account stored — fill in username and password first"));
    }
    if (err.Is(os::ErrInvalidCredentials)) {
      // Carries the client's own message to the owner, unlike the general titles used elsewhere.
      return writeProblem(
          w, problem::New(400, "validation_failed", "OpenSubtitles rejected the credentials: " + err.Message()));
    }
    return writeOSProblem(w, r, err);
  }
  writeJSON(w, 200,
            sorted({{"ok", true},
                    {"username", acct->Username},
                    {"level", acct->Level},
                    {"allowedDownloads", acct->AllowedDownloads},
                    {"vip", acct->VIP}}));
}

}  // namespace orvo::api
