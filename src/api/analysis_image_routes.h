// The images of part analysis: a part's preview sheets and chapter stills, opened with a part or
// assets token.
#pragma once

#include <optional>
#include <string>

#include "api/caller.h"
#include "problem/problem.h"

namespace orvo::config {
class Config;
}

namespace orvo::api {

class AnalysisImageRoutes {
 public:
  explicit AnalysisImageRoutes(const config::Config& cfg);

  // The path checks that answer before the token check, as each route names its 404.
  static std::optional<problem::Problem> PreviewTilePath(const listener::Request& r);
  static std::optional<problem::Problem> ChapterThumbPath(const listener::Request& r);

  void HandlePreviewTile(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleChapterThumb(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);

 private:
  // A JPEG of the analysis folders; a missing file is a bare 404.
  void serveAnalysisImage(listener::Request& r, listener::ResponseWriter& w, const std::string& path) const;

  const config::Config& cfg_;
};

}  // namespace orvo::api
