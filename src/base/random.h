// Cryptographic random bytes and random (version 4) UUIDs from the kernel's random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orvo::base {

// n bytes from getrandom(2); fails only when the kernel refuses.
Result<std::string> RandomBytes(std::size_t n);

// A random version 4 UUID in canonical lower-case form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
Result<std::string> NewUUID();

}  // namespace orvo::base
