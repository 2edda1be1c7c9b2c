/*
 * Translates between the claim structs and JSON payload objects. Encoding starts from the shared
 * registered claims and adds the members of each token kind; decoding runs the same way and stops
 * at the first member of the wrong type. Decoding checks types only: a missing expiry, subject or
 * scope is no error, so callers must test for the claims they need. After a failure the output may
 * be partly filled and should not be used.
 */
#include "orvoauth/claims.h"

#include <cmath>

namespace orvo::orvoauth {

namespace {

namespace json = boost::json;

base::Result<void> malformed(std::string_view member) {
  return base::Fail("claim \"" + std::string(member) + "\" has the wrong type");
}

// A text member; null and absence leave it empty.
base::Result<void> readText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return malformed(key);
  out = v->get_string();
  return {};
}

// A JSON integer that fits 64 signed bits.
std::optional<int64_t> asInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Unsigned values are accepted up to 9223372036854775807; a larger one would not survive the
  // cast and is refused.
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.get_uint64());
  return std::nullopt;
}

// A whole number member (a fraction is refused, as for any integer field).
base::Result<void> readInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  // Boost.JSON reads 2.0 and 1e3 as doubles, so both are refused here although their values are
  // whole.
  auto n = asInt64(*v);
  if (!n) return malformed(key);
  out = *n;
  return {};
}

// A NumericDate: seconds since the epoch, a fraction cut off.
base::Result<void> readDate(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  // Integers are tried first, which keeps all 64 bits; a double holds only 53 bits exactly.
  if (auto n = asInt64(*v)) {
    out = *n;
  } else if (v->is_double() && std::isfinite(v->get_double()) && std::fabs(v->get_double()) < 9e18) {
    // 1700000000.9 becomes 1700000000, and -0.5 becomes -1 because floor rounds down. The 9e18
    // bound above keeps the value within int64_t, since casting a larger double is undefined
    // behaviour.
    out = int64_t(std::floor(v->get_double()));
  } else {
    return malformed(key);
  }
  return {};
}

base::Result<void> readRegistered(const json::object& o, RegisteredClaims& r) {
  for (auto [key, target] : {std::pair{"iss", &r.Issuer}, std::pair{"sub", &r.Subject}, std::pair{"jti", &r.ID}})
    if (auto e = readText(o, key, *target); !e) return e;
  for (auto [key, target] :
       {std::pair{"exp", &r.ExpiresAt}, std::pair{"nbf", &r.NotBefore}, std::pair{"iat", &r.IssuedAt}})
    if (auto e = readDate(o, key, *target); !e) return e;
  if (const json::value* aud = o.if_contains("aud"); aud && !aud->is_null()) {
    if (aud->is_string()) {
      // A single text becomes a list of one, so code that checks the audience handles only lists.
      r.Audience = {std::string(aud->get_string())};
    } else if (aud->is_array()) {
      for (const auto& a : aud->get_array()) {
        if (!a.is_string()) return malformed("aud");
        // Elements are appended, so the caller should pass in claims whose Audience is still
        // empty.
        r.Audience.emplace_back(a.get_string());
      }
    } else {
      return malformed("aud");
    }
  }
  return {};
}

// Times are tested for presence, not for value, so an expiry of 0 is still written. The audience
// goes out as a list even with one entry, so "a" that was read as plain text is written back as
// ["a"].
json::object registeredJSON(const RegisteredClaims& r) {
  json::object o;
  if (!r.Issuer.empty()) o["iss"] = r.Issuer;
  if (!r.Subject.empty()) o["sub"] = r.Subject;
  if (!r.Audience.empty()) {
    json::array a;
    for (const auto& s : r.Audience) a.emplace_back(s);
    o["aud"] = std::move(a);
  }
  if (r.ExpiresAt) o["exp"] = *r.ExpiresAt;
  if (r.NotBefore) o["nbf"] = *r.NotBefore;
  if (r.IssuedAt) o["iat"] = *r.IssuedAt;
  if (!r.ID.empty()) o["jti"] = r.ID;
  return o;
}

}  // namespace

// With secs = 100, a clock at 99.7 s floors to 99 and gives true, while 100.0 s gives false. Floor
// also matters before the epoch: -0.5 s must become -1, where plain truncation would give 0.
bool BeforeSecond(std::chrono::system_clock::time_point now, int64_t secs) {
  // now < S.000 exactly when the whole second now falls in is before S.
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() < secs;
}

// "did", "grant" and "gv" are written even when empty or 0, unlike the registered claims; only
// "restrictions" is left out when empty.
json::object ClaimsJSON(const ServerScopedClaims& c) {
  json::object o = registeredJSON(c.Registered);
  o["did"] = c.DeviceID;
  json::object grant;
  grant["role"] = c.Grant.Role;
  grant["libraryIds"] = LibraryIDsJSON(c.Grant.LibraryIDs);
  if (!c.Grant.Restrictions.empty()) grant["restrictions"] = c.Grant.Restrictions;
  o["grant"] = std::move(grant);
  o["gv"] = c.GrantVersion;
  return o;
}

json::object ClaimsJSON(const LocalSessionClaims& c) {
  json::object o = registeredJSON(c.Registered);
  if (!c.DeviceID.empty()) o["did"] = c.DeviceID;
  return o;
}

json::object ClaimsJSON(const AssetClaims& c) {
  json::object o = registeredJSON(c.Registered);
  o["scope"] = c.Scope;
  return o;
}

base::Result<void> DecodeClaims(const json::object& payload, ServerScopedClaims& out) {
  if (auto r = readRegistered(payload, out.Registered); !r) return r;
  if (auto r = readText(payload, "did", out.DeviceID); !r) return r;
  if (auto r = readInt(payload, "gv", out.GrantVersion); !r) return r;
  const json::value* grant = payload.if_contains("grant");
  // A token without a grant decodes successfully with an empty role, so the caller has to treat
  // that role as granting nothing by itself.
  if (!grant || grant->is_null()) return {};
  if (!grant->is_object()) return malformed("grant");
  const json::object& g = grant->get_object();
  if (auto r = readText(g, "role", out.Grant.Role); !r) return r;
  // Null is not skipped here as it is for the other members: it goes to ParseLibraryIDs, which
  // decides what it means. Only an absent member leaves the default.
  if (const json::value* ids = g.if_contains("libraryIds")) {
    auto parsed = ParseLibraryIDs(*ids);
    if (!parsed) return base::Fail(parsed.error());
    out.Grant.LibraryIDs = std::move(*parsed);
  }
  if (const json::value* rs = g.if_contains("restrictions"); rs && !rs->is_null()) {
    if (!rs->is_object()) return malformed("restrictions");
    out.Grant.Restrictions = rs->get_object();
  }
  return {};
}

base::Result<void> DecodeClaims(const json::object& payload, LocalSessionClaims& out) {
  if (auto r = readRegistered(payload, out.Registered); !r) return r;
  return readText(payload, "did", out.DeviceID);
}

// A missing scope decodes as empty text, not as an error, so whoever compares scopes has to expect
// that.
base::Result<void> DecodeClaims(const json::object& payload, AssetClaims& out) {
  if (auto r = readRegistered(payload, out.Registered); !r) return r;
  return readText(payload, "scope", out.Scope);
}

}  // namespace orvo::orvoauth
