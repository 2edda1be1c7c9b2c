// The connection to the relay: TCP to its endpoint, then TLS verified against the default
// trust store (SSL_CERT_FILE and SSL_CERT_DIR can name others) for the given server name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnel/transport.h"

namespace orvo::tunnel {

// Splits "host:port" ("[v6]:port"); false when it does not split so.
bool SplitHostPort(std::string_view endpoint, std::string& host, std::string& port);

// Dials endpoint and completes the TLS handshake for serverName, all within limit. Writes on
// the connection must each finish within writeLimit.
base::Result<std::unique_ptr<Transport>> DialTLS(const std::string& endpoint, const std::string& serverName,
                                                 Duration limit, Duration writeLimit);

}  // namespace orvo::tunnel
