/*
 * Makes the TLS context on another thread, which borrows l.deferred until it finishes.
 */
#include "main/tls_context.h"

#include <future>

#include "main/listening.h"

namespace orvo::cmd {

void startTLSContext(Listening& l) {
  l.tlsContextMade = std::async(std::launch::async, [&deferred = l.deferred] { return deferred.TLSConfig(); });
}

}  // namespace orvo::cmd
