// How many connections the front holds at once, from the process's open-file limit: every
// connection is a descriptor, and the library files, the databases and the media tools' pipes
// need theirs too, so the connections stay well below the limit, as any web server keeps them.
#pragma once

#include <cstddef>

namespace orvo::listener {

struct FrontLimits {
  // Every connection held at once: accepted, waiting for a first byte, being refused, routed
  // and served. A quarter of the open-file limit less 128, from 64 to 8192.
  std::size_t held = 0;
  // Of those, the HTTP server's places (ServerOptions::maxConnections): half, at most 4096.
  std::size_t served = 0;
  // The sniffer's own (Sniffer::MaxHeld): the rest, less the HTTP server's queue and the
  // connection it is placing.
  std::size_t routing = 0;
  // The HTTP server's places per client address and those kept for loopback peers, scaled with
  // its places as the defaults are (a sixteenth, a sixty-fourth, at least 4).
  std::size_t perAddress = 0;
  std::size_t loopbackReserve = 0;
};

FrontLimits FrontLimitsFor(std::size_t openFileLimit);
// The process's open-file limit (the soft RLIMIT_NOFILE); 1024 when it cannot be read.
std::size_t OpenFileLimit();

}  // namespace orvo::listener
