// The cloud's key set: a JSON Web Key Set of which only the Ed25519 keys count.
#pragma once

#include <string_view>

#include "base/error.h"
#include "orvoauth/keys.h"

namespace orvo::orvoauth {

// The OKP/Ed25519 keys of a key-set document by key id; other key types are skipped. A bad
// Ed25519 key rejects the whole set, as does a set without one.
base::Result<KeyTable> ParseJWKS(std::string_view document);

}  // namespace orvo::orvoauth
