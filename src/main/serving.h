// The serving side of the run command: the API server, the HTTP server over its handler, the
// port sniffer in front of both and the results of the serving tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "listener/http_server.h"
#include "listener/sniffer.h"

namespace orvo::cmd {

// The final results of the serving tasks (the sniffer's accept loop and the HTTP server), with
// room for both so that neither waits once nobody reads.
class ServeErrors {
 public:
  void Put(base::Result<void> r);
  // The first result, or none when ctx ended first.
  std::optional<base::Result<void>> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Result<void>> results_;
};

struct Serving {
  std::unique_ptr<api::Server> api;
  std::optional<listener::HTTPServer> http;
  std::optional<listener::Sniffer> sniffer;
  ServeErrors serveErrors;
};

struct Foundation;
struct Listening;
struct Network;

// The HTTP server and the port sniffer in front of it, with the network runtime that follows
// the TLS requirement.
base::Result<void> startHTTP(Foundation& f, Listening& l, Network& n, Serving& sv, base::Tasks& tasks);
// The HTTP server's loop over the listener's connections.
void startServing(Foundation& f, Listening& l, Serving& sv, base::Tasks& tasks);

}  // namespace orvo::cmd
