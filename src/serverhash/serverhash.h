// The server hash: a short, stable name of a server's public key that the cloud and the server
// derive alike.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace orvo::serverhash {

// A JSON Web Key (or any table of texts) as hashed.
using Table = std::map<std::string, std::string>;

// One-line JSON object with keys in ascending byte order, no HTML escaping, no line feed.
base::Result<std::string> Canonical(const Table& table);

// SHA-256 of the canonical JSON in lower-case unpadded base32, cut to its first 26 characters.
base::Result<std::string> Hash(const Table& table);

}  // namespace orvo::serverhash
