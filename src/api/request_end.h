// The close of a request's access-log entry. A handler that takes its connection over keeps a
// copy for the life of the new protocol, so the entry closes when the connection really ends;
// otherwise it closes when the handler returns.
#pragma once

#include <functional>

namespace orvo::api {

struct RequestEnd {
  std::function<void()> done;
  RequestEnd() = default;
  RequestEnd(const RequestEnd&) = delete;
  RequestEnd& operator=(const RequestEnd&) = delete;
  ~RequestEnd() {
    if (done) done();
  }
};

}  // namespace orvo::api
