// The answers every route group shares: the request's logger and the reply to an unexpected
// failure.
#pragma once

#include "base/error.h"
#include "base/log.h"
#include "listener/http.h"

namespace orvo::api {

class Answers {
 public:
  explicit Answers(base::Logger log);

  // The request's logger (tagged with its id), else the server's.
  base::Logger reqLog(const listener::Request& r) const;
  // 500, or nothing but a debug line when the client is gone.
  void internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const;

 private:
  base::Logger log_;
};

}  // namespace orvo::api
