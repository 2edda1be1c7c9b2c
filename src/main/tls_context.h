// The listener's TLS context, made early on a thread of its own.
#pragma once

namespace orvo::cmd {

struct Listening;

// Starts making the TLS context that startHTTP hands the sniffer: the process's first OpenSSL
// server context loads the library's providers and cipher tables, milliseconds that the phases
// in between overlap. The context reads the Deferred holder at each handshake, so nothing the
// phases do changes it.
void startTLSContext(Listening& l);

}  // namespace orvo::cmd
