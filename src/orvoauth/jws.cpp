/*
 * Takes compact tokens apart and puts them together, and supplies the Ed25519 and HMAC-SHA256
 * signatures for them. Parse leaves the signature unchecked and hands it back with the exact text
 * it covers, for the caller to check. To make a token, call SigningInput, sign the text it
 * returns, then pass that same text and the raw signature to Join.
 */
#include "orvoauth/jws.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/encoding.h"
#include "orvoauth/verify.h"

namespace orvo::orvoauth::jws {

namespace {

namespace json = boost::json;

std::unexpected<base::Error> malformed(std::string_view why) {
  return base::Fail(base::Error(std::string(ErrTokenMalformed.text) + ": " + std::string(why), &ErrTokenMalformed));
}

}  // namespace

base::Result<Parsed> Parse(std::string_view token) {
  auto first = token.find('.');
  // With no first dot, second becomes npos too, so one test covers both cases: "a.b" gives 1 and
  // npos, "a.b.c" gives 1 and 3, and "a.b.c.d" is refused for the dot after the second.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return malformed("want three dot-separated parts");
  auto header = base::Base64URLDecode(token.substr(0, first));
  auto payload = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  auto signature = base::Base64URLDecode(token.substr(second + 1));
  if (!header || !payload || !signature) return malformed("a part is not unpadded base64url");
  boost::system::error_code ec;
  json::value h = json::parse(*header, ec);
  if (ec || !h.is_object()) return malformed("the header is not a JSON object");
  json::value p = json::parse(*payload, ec);
  if (ec || !p.is_object()) return malformed("the payload is not a JSON object");
  Parsed out;
  const json::object& ho = h.get_object();
  // This verifier understands no header extension, so a token that makes any critical must be
  // refused (RFC 7515 section 4.1.11).
  if (ho.contains("crit")) return malformed("the header names critical extensions");
  // An "alg" that is absent or not a text leaves out.alg empty, which the caller's comparison then
  // has to refuse.
  if (const json::value* alg = ho.if_contains("alg"); alg && alg->is_string()) out.alg = alg->get_string();
  if (const json::value* kid = ho.if_contains("kid"); kid && kid->is_string()) out.kid = kid->get_string();
  out.payload = std::move(p.get_object());
  // A view into the caller's token, which must outlive the result. The signature covers these
  // encoded characters, and serializing the decoded JSON again could give different ones.
  out.signingInput = token.substr(0, second);
  out.signature = std::move(*signature);
  return out;
}

std::string SigningInput(std::string_view alg, std::string_view kid, const json::object& payload) {
  // Boost.JSON objects keep insertion order, so the header reads alg, kid, typ.
  json::object header;
  header["alg"] = alg;
  if (!kid.empty()) header["kid"] = kid;
  header["typ"] = "JWT";
  return base::Base64URLEncode(json::serialize(header)) + "." + base::Base64URLEncode(json::serialize(payload));
}

std::string Join(std::string_view signingInput, std::string_view signature) {
  std::string out(signingInput);
  out += '.';
  out += base::Base64URLEncode(signature);
  return out;
}

base::Result<std::string> SignEd25519(std::string_view message, PrivateKey key) {
  // Only the first 32 of the 64 bytes, the seed, are passed; OpenSSL derives the public half from
  // it.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  if (!pkey) return base::Fail("orvoauth: OpenSSL refused the Ed25519 private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest argument is null and the message goes in whole, in
  // one call. The ctx test comes first because the allocation can return null.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both are freed before the result is examined, so the failure path releases them too; a null
  // ctx is accepted here.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok || len != 64) return base::Fail("orvoauth: Ed25519 signing failed");
  return sig;
}

std::string HMACSHA256(std::string_view message, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool EqualMAC(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvo::orvoauth::jws
