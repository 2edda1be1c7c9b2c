// The request log context: request id, start time, the principal once the bearer check ran,
// and a logger whose lines carry the request id.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"

namespace orvo::reqlog {

class Info {
 public:
  // base is the logger the request logger derives from (the process logger when absent).
  Info(std::optional<base::Logger> base, std::string id);

  const std::string ID;
  const std::chrono::system_clock::time_point Start;

  // The request logger, made at the first call with the attribute "req" set to the id; every
  // later call returns the same logger.
  base::Logger Logger();
  void SetPrincipal(std::string user, std::string role);
  // (user, role); two empty texts until SetPrincipal.
  std::pair<std::string, std::string> Principal() const;

 private:
  std::optional<base::Logger> base_;
  mutable std::mutex mu_;
  std::string user_;
  std::string role_;
  std::optional<base::Logger> logger_;
};

// A new context for one request; the request carries it for its handlers, its middleware and
// its access log.
std::shared_ptr<Info> New(std::optional<base::Logger> base, std::string id);

}  // namespace orvo::reqlog
