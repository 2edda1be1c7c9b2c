/*
 * Turns the text of a JSON Web Key Set into a KeyTable. The document is parsed whole, the text
 * members of each entry are read first, entries of other key types are passed over, and the rest
 * become PublicKey objects stored under their key id. The first error ends the work, so a caller
 * gets either the full table or no table.
 */
#include "orvoauth/jwks.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/encoding.h"
#include "base/text.h"

namespace orvo::orvoauth {

namespace {

namespace json = boost::json;

// A member that must be a text when present.
base::Result<std::string> text(const json::object& o, std::string_view key) {
  // Absent and null both give "", so only a present value of another type is an error.
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail("member \"" + std::string(key) + "\" is not a string");
  return std::string(v->get_string());
}

}  // namespace

base::Result<KeyTable> ParseJWKS(std::string_view document) {
  auto bad = [](std::string_view cause) { return base::Fail("orvoauth: parse jwks: " + std::string(cause)); };
  boost::system::error_code ec;
  json::value doc = json::parse(document, ec);
  if (ec) return bad(ec.message());
  if (!doc.is_object()) return bad("the key set is not a JSON object");
  KeyTable keys;
  const json::value* list = doc.get_object().if_contains("keys");
  if (list && !list->is_null() && !list->is_array()) return bad("\"keys\" is not an array");
  // A missing or null "keys" skips the loop and ends at the empty-table error below.
  if (list && list->is_array()) {
    for (const json::value& entry : list->get_array()) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return bad("a key is not a JSON object");
      const json::object& jwk = entry.get_object();
      // Every member is a text when present; "alg" and "use" are read but not examined.
      std::string kty, crv, x, kid, unused;
      // This runs before the key type is looked at, so an RSA entry whose "kid" is a number still
      // fails the whole set.
      for (auto [name, target] : {std::pair{"kty", &kty}, std::pair{"crv", &crv}, std::pair{"x", &x},
                                  std::pair{"kid", &kid}, std::pair{"alg", &unused}, std::pair{"use", &unused}}) {
        auto v = text(jwk, name);
        if (!v) return bad(v.error().Message());
        *target = std::move(*v);
      }
      if (kty != "OKP" || crv != "Ed25519") continue;
      auto raw = base::Base64URLDecode(x);
      if (!raw) return base::Fail(fmt::format("orvoauth: jwk {}: bad x: illegal base64url data", base::Quote(kid)));
      // 43 unpadded base64url characters hold 32 bytes; an "x" of 42 decodes to 31 and is refused
      // here.
      if (raw->size() != 32)
        return base::Fail(fmt::format("orvoauth: jwk {}: x is {} bytes, want {}", base::Quote(kid), raw->size(), 32));
      if (kid.empty()) return base::Fail("orvoauth: jwk missing kid");
      auto key = PublicKey::FromRaw(*raw);
      if (!key) return base::Fail(key.error());
      // When two entries share an id, the later one replaces the earlier.
      keys.insert_or_assign(kid, std::move(*key));
    }
  }
  if (keys.empty()) return base::Fail("orvoauth: jwks contains no Ed25519 keys");
  return keys;
}

}  // namespace orvo::orvoauth
