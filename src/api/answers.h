// The answers every route group shares: the request's logger, the reply to an unexpected
// failure and the owner's problem detail.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "listener/http.h"
#include "problem/problem.h"

namespace orvo::api {

class Answers {
 public:
  explicit Answers(base::Logger log);

  // The request's logger (tagged with its id), else the server's.
  base::Logger ReqLog(const listener::Request& r) const;
  // 500, or nothing but a debug line when the client is gone.
  void Internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;
  // The problem with the detail for the owner; others get the fixed title alone and the detail
  // (tool output, paths) goes to the log under the request id.
  void WriteOwnerDetail(listener::ResponseWriter& w, const listener::Request& r, problem::Problem p,
                        std::string detail) const;

 private:
  base::Logger log_;
};

}  // namespace orvo::api
