/*
 * Loads the server's identity from three small text files, generating those that are missing. Each
 * file passes through the same steps: read or create, decode or check, and fail with an error if
 * the content is malformed. Only when all three are valid is the public key derived from the seed
 * and the result assembled. A failure part way leaves the files already created in place, and the
 * next start reads them back.
 */
#include "identity/identity.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/text.h"

namespace orvo::identity {

namespace {

// The file's content, or the generator's output written durably with mode when the file is
// missing. Any other read failure is returned and nothing is generated.
base::Result<std::string> readOrCreate(const std::string& path, mode_t mode,
                                       const std::function<base::Result<std::string>()>& generate) {
  auto existing = base::ReadFile(path);
  if (existing) return existing;
  // Only a missing file may be generated: replacing one that exists but can't be read would change
  // the identity for good. An empty file counts as existing and later fails as corrupt.
  if (existing.error().Code() != ENOENT) return existing;
  auto content = generate();
  if (!content) return content;
  // A leftover of an interrupted first start of older builds; the new file replaces its role.
  ::unlink((path + ".tmp").c_str());
  if (auto w = base::WriteFileAtomic(path, *content, mode); !w) return base::Fail(w.error());
  return content;
}

base::Result<std::string> newBase64Secret() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return bytes;
  // 32 bytes become 44 base64 characters plus the newline, which decode32 trims again.
  return base::Base64Encode(*bytes) + "\n";
}

base::Result<std::string> newUUIDLine() {
  auto id = base::NewUUID();
  if (!id) return id;
  return *id + "\n";
}

// Exactly 32 bytes of standard base64, else nullopt.
std::optional<std::string> decode32(std::string_view content) {
  auto bytes = base::Base64Decode(base::TrimSpace(content));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

bool isHex(std::string_view s) { return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos; }

// The forms a UUID parser commonly accepts: canonical, "urn:uuid:" prefixed, braced, bare hex.
bool isUUID(std::string_view s) {
  // Both wrapped forms reduce to the canonical 36 characters: 45 - 9 for the prefix, 38 - 2 for
  // the braces.
  if (s.size() == 45 && s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return isHex(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8, 13, 18, 23})
    if (s[i] != '-') return false;
  // The hyphens at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits. Version and variant
  // bits are not checked.
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) && isHex(s.substr(19, 4)) &&
         isHex(s.substr(24, 12));
}

base::Result<std::array<uint8_t, 32>> publicKeyOf(std::string_view seed) {
  // For Ed25519, OpenSSL's raw private key is the 32-byte seed, not the 64-byte seed and public
  // key pair. The unique_ptr frees the key on every return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      &EVP_PKEY_free);
  std::array<uint8_t, 32> pub{};
  std::size_t len = pub.size();
  // len goes in as the buffer's size and comes out as the bytes written. The null test comes
  // first, so a failed key is never used.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return base::Fail("identity key: cannot derive the Ed25519 public key");
  return pub;
}

}  // namespace

std::string_view Identity::PublicKey() const {
  // The view points into this Identity, so it must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(privateKey.data()) + 32, 32);
}

serverhash::Table Identity::PublicJWK() const {
  return {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", base::Base64URLEncode(PublicKey())}};
}

base::Result<std::string> Identity::ServerHash() const { return serverhash::Hash(PublicJWK()); }

base::Result<Identity> Load(const std::string& dir) {
  auto keyText = readOrCreate(base::JoinPath(dir, "server.key"), 0600, newBase64Secret);
  if (!keyText) return base::Fail(keyText.error().Wrap("identity key"));
  auto seed = decode32(*keyText);
  if (!seed) return base::Fail("identity/server.key is corrupt (expected base64 Ed25519 seed)");

  auto idText = readOrCreate(base::JoinPath(dir, "server-id"), base::PrivateFileMode, newUUIDLine);
  if (!idText) return base::Fail(idText.error().Wrap("server id"));
  // A view into idText, which must stay alive until the id is copied below.
  std::string_view serverID = base::TrimSpace(*idText);
  if (!isUUID(serverID)) return base::Fail("identity/server-id is corrupt (expected a uuid)");

  auto secretText = readOrCreate(base::JoinPath(dir, "asset.secret"), 0600, newBase64Secret);
  if (!secretText) return base::Fail(secretText.error().Wrap("asset secret"));
  auto secret = decode32(*secretText);
  if (!secret) return base::Fail("identity/asset.secret is corrupt");

  auto pub = publicKeyOf(*seed);
  if (!pub) return base::Fail(pub.error());
  Identity id;
  id.serverID = std::string(serverID);
  // The seed fills bytes 0 to 31 and the public key 32 to 63, the half that PublicKey() returns.
  std::copy(seed->begin(), seed->end(), id.privateKey.begin());
  std::copy(pub->begin(), pub->end(), id.privateKey.begin() + 32);
  std::copy(secret->begin(), secret->end(), id.assetSecret.begin());
  return id;
}

}  // namespace orvo::identity
