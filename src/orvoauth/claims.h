// The claims of the three token kinds the server deals with, and their JSON payload forms.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvoauth/library_ids.h"

namespace orvo::orvoauth {

// The registered claims of RFC 7519; times are whole seconds since the Unix epoch. Empty members
// are left out of the payload.
struct RegisteredClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud": a list, or a single text when read
  std::optional<int64_t> ExpiresAt;   // "exp"
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"
};

// Whether now lies before the start of the Unix second secs. A claim time may be any 64-bit
// number, far past what the clock's nanoseconds can hold, so the clock is brought to whole
// seconds rather than the claim to nanoseconds.
bool BeforeSecond(std::chrono::system_clock::time_point now, int64_t secs);

// The grant a cloud token carries.
struct Grant {
  std::string Role;  // "owner", "household" or "shared" as the cloud issues it; not checked here
  orvoauth::LibraryIDs LibraryIDs;
  boost::json::object Restrictions;  // free-form, carried but not interpreted; left out when empty
};

// A cloud token presented by a client.
struct ServerScopedClaims {
  RegisteredClaims Registered;
  std::string DeviceID;      // "did"
  orvoauth::Grant Grant;     // "grant"
  int64_t GrantVersion = 0;  // "gv"
};

// A local session token the server issues itself.
struct LocalSessionClaims {
  RegisteredClaims Registered;
  std::string DeviceID;  // "did", left out when empty
};

// A short-lived asset token the server issues itself.
struct AssetClaims {
  RegisteredClaims Registered;
  std::string Scope;  // "scope"
};

// Payload objects and back. Decoding fails on members of the wrong type; unknown members are
// ignored and missing ones stay empty.
boost::json::object ClaimsJSON(const ServerScopedClaims& c);
boost::json::object ClaimsJSON(const LocalSessionClaims& c);
boost::json::object ClaimsJSON(const AssetClaims& c);
base::Result<void> DecodeClaims(const boost::json::object& payload, ServerScopedClaims& out);
base::Result<void> DecodeClaims(const boost::json::object& payload, LocalSessionClaims& out);
base::Result<void> DecodeClaims(const boost::json::object& payload, AssetClaims& out);

}  // namespace orvo::orvoauth
