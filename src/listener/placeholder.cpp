/*
 * Builds the health answer once, up front, so a probe only compares path and method and writes a
 * ready string.
 */
#include "listener/placeholder.h"

#include <boost/json/object.hpp>

#include "base/json.h"
#include "problem/problem.h"

namespace orvo::listener {

Handler PlaceholderHandler(std::string version, std::string commit) {
  boost::json::object health{{"status", "ok"}, {"service", "orvo-server"}, {"version", version}, {"commit", commit}};
  std::string healthBody = base::WriteJSON(health) + "\n";
  // Captured by copy: the handler outlives this call and its locals.
  return [healthBody](Request& r, ResponseWriter& w) {
    if (r.path == "/healthz" && (r.method == "GET" || r.method == "HEAD")) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(healthBody);
      return;
    }
    // A known path with another method lands here too: POST "/healthz" gets 404, not 405.
    auto p = problem::New(404, "not_found", "Not found");
    w.Header().Set("Content-Type", problem::ContentType);
    w.WriteHeader(p.status);
    (void)w.Write(p.JSON() + "\n");
  };
}

}  // namespace orvo::listener
