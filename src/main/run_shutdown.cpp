#include <chrono>

#include "db/open.h"
#include "main/run_server.h"

namespace orvo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto DrainLimit = 10s;
constexpr auto FoldInLimit = 5s;

}  // namespace

base::Result<void> RunServer::Serve() {
  Foundation& f = foundation;
  f.mainThread.Enter();
  auto first = serving.serveErrors.Wait(f.runCtx);
  f.mainThread.Leave();
  if (first) {
    // A serving task ended before any signal: the server's own closed result is no failure.
    if (*first || first->error().Is(listener::ErrServerClosed)) return {};
    return *first;
  }

  f.log->Info("Shutdown requested — draining HTTP for up to 10 s");
  (void)serving.http->Shutdown(DrainLimit);  // running out of time is not reported
  f.log->Debug("HTTP server drained");

  base::Context foldCtx = base::Context().WithTimeout(FoldInLimit);
  for (auto [name, pool] :
       {std::pair{"orvo.db", f.databases.dbs.catalogue.get()}, {"stats.db", f.databases.dbs.stats.get()}}) {
    auto busy = db::CheckpointTruncate(foldCtx, *pool);
    if (!busy || *busy)
      f.log->Debug("WAL fold-in deferred",
                   {{"db", name}, {"busy", busy && *busy}, {"err", busy ? std::string() : busy.error().Message()}});
  }
  f.log->Info("Shutdown complete");
  return {};
}

}  // namespace orvo::cmd
