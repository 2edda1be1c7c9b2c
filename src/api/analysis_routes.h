// Part analysis as the API serves it: the chapters, markers and preview geometry of a part, and
// the owner's commands to analyse a title now and to stop all analysis.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/caller.h"
#include "base/context.h"

namespace orvo::config {
class Config;
}
namespace orvo::store {
class CatalogueReads;
class AnalysisStore;
}  // namespace orvo::store
namespace orvo::analysis {
class Service;
}

namespace orvo::api {

class Answers;

class AnalysisRoutes {
 public:
  // analysis may be absent; stopTasks stops the maintenance runner's analysis tasks and names
  // the ones it stopped, and may be absent too.
  AnalysisRoutes(const config::Config& cfg, store::CatalogueReads& reads, store::AnalysisStore& store,
                 analysis::Service* analysis, std::function<std::vector<std::string>(const base::Context&)> stopTasks,
                 const Answers& answers);

  void HandlePartAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleAnalyzeItem(listener::Request& r, listener::ResponseWriter& w, const Caller& caller);
  void HandleCancelAnalysis(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  const config::Config& cfg_;
  store::CatalogueReads& reads_;
  store::AnalysisStore& store_;
  analysis::Service* analysis_;
  std::function<std::vector<std::string>(const base::Context&)> stopTasks_;
  const Answers& answers_;
};

}  // namespace orvo::api
