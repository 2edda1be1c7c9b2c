// Byte encodings of keys, secrets and hashes: base64 (standard and URL alphabets) and base32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::base {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view data);
// URL-safe base64 (RFC 4648 section 5) without padding, as JWKs and JWTs carry it.
std::string Base64URLEncode(std::string_view data);

// Decodes padded standard base64; line breaks (CR, LF) inside are skipped. nullopt on any
// other character, missing or misplaced padding.
std::optional<std::string> Base64Decode(std::string_view text);
// Decodes unpadded URL-safe base64; nullopt on a bad character, padding or a length of 4n+1.
std::optional<std::string> Base64URLDecode(std::string_view text);

// A URL query component as forms write it: unreserved bytes stay, a blank becomes "+", every
// other byte "%XX" in upper case.
std::string QueryEscape(std::string_view s);

// Base32 (RFC 4648 section 6) in lower case ("a"-"z", "2"-"7") without padding.
std::string Base32LowerEncode(std::string_view data);

}  // namespace orvo::base
