// The byte stream a multiplexed session runs over: a plain socket (tests, benchmarks) or a TLS
// connection to the relay. One thread may read while another writes; Shutdown may come from any.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/frame.h"

namespace orvo::tunnel {

using Duration = std::chrono::steady_clock::duration;

class Transport : public wire::Reader, public wire::Writer {
 public:
  // Like ReadSome into `into`, and what follows on the connection into `ahead` in the same call
  // when the transport can (a plain socket does); answers the bytes in both.
  virtual base::Result<std::size_t> ReadParts(std::span<char> into, std::span<char> ahead) = 0;
  // Reads what has arrived without waiting, into `into` and then, when the transport can, into
  // `ahead`: nothing (nullopt) when a read would wait, 0 at the end of the stream.
  virtual base::Result<std::optional<std::size_t>> ReadAvailable(std::span<char> into, std::span<char> ahead) = 0;
  // Waits up to limit for input to read; false when none came.
  virtual base::Result<bool> WaitReadable(Duration limit) = 0;
  // Writes head and body back to back, as one unit of the caller's framing.
  virtual base::Result<void> WriteParts(std::string_view head, std::string_view body) = 0;
  // Limits the reads from now on (none: reads wait as long as it takes).
  virtual void SetReadTimeout(std::optional<Duration> limit) = 0;
  // Wakes blocked reads and writes; both fail from then on. The socket stays open until
  // destruction, so its number cannot be reused under a thread still inside a call.
  virtual void Shutdown() = 0;
  // The peer as "host:port" ("" when the socket has none).
  virtual std::string PeerAddr() const = 0;
};

// A connected stream socket (taken over); each write must finish within writeLimit.
std::unique_ptr<Transport> FdTransport(int fd, Duration writeLimit);

// A client TLS connection over a connected socket (both taken over, the handshake done).
std::unique_ptr<Transport> TLSTransport(int fd, SSL* ssl, Duration writeLimit);

// Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline passes (none: no limit);
// false on timeout. Interrupted waits are resumed.
bool WaitReady(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace orvo::tunnel
