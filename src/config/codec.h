// config.toml text: decoding onto a record of defaults and encoding in the fixed table order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace orvo::config {

// The comment block at the head of every written config.toml.
inline constexpr std::string_view FileHeader =
    "# orvo-server configuration. The [credential] block is written by claim;\n"
    "# deleting it (and restarting) unclaims the server \xE2\x80\x94 the identity key in\n"
    "# identity/ survives, so re-claiming keeps the same serverHash.\n"
    "\n";

class Codec {
 public:
  // Keys present replace the record's values, missing keys keep them, unknown keys are ignored.
  // Errors carry no "config.toml" prefix; the caller adds it.
  static base::Result<void> Decode(std::string_view text, Config& cfg);
  // The record as TOML (without the header); the caller holds the lock.
  static std::string Encode(const Config& cfg);
};

}  // namespace orvo::config
