// Part analysis: the chapters, markers and preview geometry of a part, its preview sheets and
// chapter stills as images, and the owner's commands to analyse a title now and to stop all
// analysis.
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "analysis/kinds.h"
#include "analysis/service.h"
#include "analyze/part_assets.h"
#include "api/analysis_image_routes.h"
#include "api/analysis_routes.h"
#include "api/answers.h"
#include "api/reply.h"
#include "api/router.h"
#include "auth/principal.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "store/analysis_rows.h"
#include "store/analysis_store.h"
#include "store/catalogue_reads.h"
#include "store/item_rows.h"

namespace orvo::api {

namespace {

const problem::Problem noSuchPart = problem::New(404, "not_found", "No such part");
const problem::Problem noAnalysis = problem::New(503, "conflict", "Media analysis is not available on this server");

// A path number of 0 or more ("-1" and "abc" are none).
std::optional<int64_t> parseIndex(std::string_view s) {
  auto n = base::ParseDecimal(s);
  if (!n || *n < 0 || s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  return n;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The kinds named in the analyze request's body; none when the body names none. An error
// problem for a body that does not decode or names an unknown kind.
std::expected<std::vector<std::string>, problem::Problem> requestedKinds(listener::Request& r) {
  const auto invalid = problem::New(400, "validation_failed", "Invalid body");
  auto body = readBody(r);
  if (!body) return std::unexpected(invalid);
  if (base::TrimSpace(*body).empty()) return std::vector<std::string>{};
  auto obj = decodeObject(*body);
  if (!obj) return std::unexpected(invalid);
  std::vector<std::string> kinds;
  if (auto it = obj->find("kinds"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_array()) return std::unexpected(invalid);
    for (const auto& v : it->value().as_array()) {
      if (!v.is_string()) return std::unexpected(invalid);
      kinds.emplace_back(v.as_string());
    }
  }
  for (const auto& k : kinds)
    if (!analysis::ParseKind(k))
      return std::unexpected(
          problem::New(400, "validation_failed", "Unknown analysis kind").WithDetail(k).WithField("kinds"));
  return kinds;
}

}  // namespace

AnalysisRoutes::AnalysisRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::AnalysisStore& store,
                               analysis::Service* analysis,
                               std::function<std::vector<std::string>(const base::Context&)> stopTasks,
                               const Answers& answers)
    : cfg_(cfg),
      reads_(reads),
      store_(store),
      analysis_(analysis),
      stopTasks_(std::move(stopTasks)),
      answers_(answers) {}

void AnalysisRoutes::HandlePartAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  auto partID = parseID(PathParam(r, "partID"));
  if (!partID) return writeProblem(w, noSuchPart);
  const auto& p = caller.principal;
  auto part = reads_.PartForPlayback(r.ctx, *partID, p->Allowed);
  if (!part) return answers_.Internal(w, r, part.error());
  if (!*part) return writeProblem(w, noSuchPart);
  auto chapters = store_.ChaptersForPart(r.ctx, *partID);
  if (!chapters) return answers_.Internal(w, r, chapters.error());
  auto markers = store_.MarkersForPart(r.ctx, *partID);
  if (!markers) return answers_.Internal(w, r, markers.error());
  auto previews = store_.PreviewsForPart(r.ctx, *partID);
  if (!previews) return answers_.Internal(w, r, previews.error());

  std::string stills = analyze::ChaptersDir(cfg_.AssetsDir(), *partID);
  boost::json::array chapterList;
  for (const auto& c : *chapters) {
    bool thumb = pathExists(base::JoinPath(stills, std::to_string(c.Idx) + ".jpg"));
    JSONMap m;
    m["index"] = c.Idx;
    m["startMs"] = c.StartMs;
    m["endMs"] = c.EndMs;
    m["title"] = c.Title;
    m["thumb"] = thumb;
    chapterList.push_back(SortedObject(std::move(m)));
  }
  boost::json::array markerList;
  for (const auto& m : *markers) {
    JSONMap o;
    o["type"] = m.Type;
    o["startMs"] = m.StartMs;
    o["endMs"] = m.EndMs;
    o["final"] = m.Final;
    o["source"] = m.Source;
    o["version"] = m.Version;
    markerList.push_back(SortedObject(std::move(o)));
  }
  boost::json::value sheets = nullptr;
  if (*previews && (*previews)->Count > 0) {
    const store::PreviewsRow& v = **previews;
    JSONMap m;
    m["intervalMs"] = v.IntervalMs;
    m["width"] = v.Width;
    m["height"] = v.Height;
    m["tileCols"] = v.TileCols;
    m["tileRows"] = v.TileRows;
    m["count"] = v.Count;
    sheets = SortedObject(std::move(m));
  }
  w.Header().Set("Cache-Control", "no-store");
  JSONMap reply;
  reply["chapters"] = std::move(chapterList);
  reply["markers"] = std::move(markerList);
  reply["previews"] = std::move(sheets);
  writeJSON(w, 200, SortedObject(std::move(reply)));
}

void AnalysisImageRoutes::serveAnalysisImage(listener::Request& r, listener::ResponseWriter& w,
                                             const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return w.WriteHeader(404);
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  serveFile(r, w, path);
}

AnalysisImageRoutes::AnalysisImageRoutes(const config::Config& cfg) : cfg_(cfg) {}

std::optional<problem::Problem> AnalysisImageRoutes::PreviewTilePath(const listener::Request& r) {
  if (!parseID(PathParam(r, "partID")) || !parseIndex(PathParam(r, "tile")))
    return problem::New(404, "not_found", "No such tile");
  return std::nullopt;
}

std::optional<problem::Problem> AnalysisImageRoutes::ChapterThumbPath(const listener::Request& r) {
  if (!parseID(PathParam(r, "partID")) || !parseIndex(PathParam(r, "index")))
    return problem::New(404, "not_found", "No such chapter");
  return std::nullopt;
}

void AnalysisImageRoutes::HandlePreviewTile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  std::string dir = analyze::PreviewsDir(cfg_.AssetsDir(), caller.part->ID);
  serveAnalysisImage(r, w, base::JoinPath(dir, fmt::format("tile-{}.jpg", *parseIndex(PathParam(r, "tile")))));
}

void AnalysisImageRoutes::HandleChapterThumb(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  std::string dir = analyze::ChaptersDir(cfg_.AssetsDir(), caller.part->ID);
  serveAnalysisImage(r, w, base::JoinPath(dir, fmt::format("{}.jpg", *parseIndex(PathParam(r, "index")))));
}

void AnalysisRoutes::HandleAnalyzeItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller) {
  const auto noSuchItem = problem::New(404, "not_found", "No such item");
  auto itemID = parseID(PathParam(r, "itemID"));
  if (!itemID) return writeProblem(w, noSuchItem);
  if (!analysis_) return writeProblem(w, noAnalysis);
  auto kinds = requestedKinds(r);
  if (!kinds) return writeProblem(w, kinds.error());
  if (kinds->empty()) *kinds = analysis_->EnabledKinds(r.ctx);

  const auto& p = caller.principal;
  auto item = reads_.ItemByID(r.ctx, p->UserID, *itemID, p->Allowed);
  if (!item) return answers_.Internal(w, r, item.error());
  if (!*item) return writeProblem(w, noSuchItem);
  auto parts = store_.PartsUnderItem(r.ctx, *itemID);
  if (!parts) return answers_.Internal(w, r, parts.error());
  if (parts->empty())
    return writeProblem(
        w, problem::New(404, "not_found", "Nothing to analyze").WithDetail("This title has no media files."));
  int queued = kinds->empty() ? 0 : analysis_->Enqueue(*parts, *kinds, true);
  answers_.ReqLog(r).Info("analysis requested", {{"item", *itemID},
                                                 {"parts", static_cast<int64_t>(parts->size())},
                                                 {"kinds", base::FormatList(*kinds)},
                                                 {"queued", queued}});
  JSONMap reply;
  reply["status"] = "queued";
  reply["queued"] = queued;
  writeJSON(w, 202, SortedObject(std::move(reply)));
}

void AnalysisRoutes::HandleCancelAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller&) {
  if (!analysis_) return writeProblem(w, noAnalysis);
  std::vector<std::string> stopped;
  if (stopTasks_) stopped = stopTasks_(r.ctx);
  int jobs = analysis_->CancelAll();
  answers_.ReqLog(r).Info("analysis cancel requested", {{"jobs", jobs}, {"tasks", base::FormatList(stopped)}});
  w.WriteHeader(204);
}

}  // namespace orvo::api
