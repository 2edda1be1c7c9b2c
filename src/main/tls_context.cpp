#include "main/tls_context.h"

#include <future>

#include "main/run_server.h"

namespace orvo::cmd {

void startTLSContext(RunServer& s) {
  s.tlsContextMade = std::async(std::launch::async, [&deferred = s.deferred] { return deferred.TLSConfig(); });
}

}  // namespace orvo::cmd
