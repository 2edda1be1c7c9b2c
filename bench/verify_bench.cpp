// A bearer verification with a known key id beside its two unavoidable parts done bare: one
// Ed25519 signature check and one grants-row query. The goal: VerifyBearer within 1.3 times
// their sum.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "auth/verifier.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "db/open.h"
#include "identity/identity.h"
#include "orvoauth/verify.h"
#include "store/grants.h"
#include "store/store.h"

namespace orvo::auth {
namespace {

constexpr const char* Issuer = "https://api.orvo.app";
constexpr const char* Kid = "bench-key";
constexpr const char* User = "user-bench";

// A server with a catalogue holding the user's grants row and a cached key set holding the
// cloud key, and a cloud token signed with that key. Built once.
struct Setup {
  std::filesystem::path dir;
  identity::Identity id;
  db::Databases dbs;
  std::optional<store::Store> st;
  std::optional<Verifier> verifier;
  std::array<uint8_t, 64> cloudKey{};
  std::optional<orvoauth::PublicKey> cloudPublic;
  std::string token;
  std::string error;

  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "identity");
    std::filesystem::create_directories(dir / "cache");
    auto loaded = identity::Load((dir / "identity").string());
    auto opened = db::Open(dir / "orvo.db", dir / "stats.db");
    if (!loaded || !opened) {
      error = "identity or catalogue";
      return;
    }
    id = *loaded;
    dbs = *opened;
    st.emplace(dbs.catalogue, dbs.stats);
    store::SyncedGrant g;
    g.GrantID = "g1";
    g.PrincipalID = User;
    g.UserType = "household";
    g.LibraryIDs = "[1,2,3]";
    if (!st->UpsertGrants(base::Context(), {g})) error = "grants row";

    // The cloud key, from a fixed seed, and the cache file that lists it.
    std::fill(cloudKey.begin(), cloudKey.begin() + 32, uint8_t(9));
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, cloudKey.data(), 32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(p, cloudKey.data() + 32, &len);
    EVP_PKEY_free(p);
    std::string x = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(cloudKey.data() + 32), 32));
    std::string file = "{\"fetchedAt\":\"" + base::FormatRFC3339(base::NowMs() / 1000) +
                       "\",\"jwks\":{\"keys\":[{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"" + x + "\",\"kid\":\"" +
                       Kid + "\"}]}}";
    if (!base::WriteFileAtomic(dir / "cache" / "jwks.json", file, 0600)) error = "cache file";
    cloudPublic =
        *orvoauth::PublicKey::FromRaw(std::string_view(reinterpret_cast<const char*>(cloudKey.data() + 32), 32));

    // Never fetched: the key id is known, and a closed loopback port stands for the cloud.
    verifier.emplace(
        id, *st, "http://127.0.0.1:1", (dir / "cache" / "jwks.json").string(),
        base::Logger(base::NewStderrHandler({base::level::Warn, {}})), [] {}, Issuer);

    orvoauth::ServerScopedClaims c;
    c.Registered.Issuer = Issuer;
    c.Registered.Subject = User;
    c.Registered.Audience = {"os:" + id.serverID};
    c.Registered.IssuedAt = base::NowMs() / 1000;
    c.Registered.ExpiresAt = base::NowMs() / 1000 + 86400;
    c.DeviceID = "bench-device";
    c.Grant.Role = "household";
    c.Grant.LibraryIDs.All = true;
    token = *orvoauth::SignEdDSA(c, cloudKey, Kid);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifyBearerKnownKid(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  base::Context ctx;
  for (auto _ : state) {
    auto p = s.verifier->VerifyBearer(ctx, s.token);
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_VerifyBearerKnownKid)->ThreadRange(1, 4)->UseRealTime();

// The same signature check and grants-row query, with nothing around them.
void BM_BareSignatureAndGrantsRow(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::string_view token = s.token;
  std::string_view input = token.substr(0, token.rfind('.'));
  std::string sig = *base::Base64URLDecode(token.substr(token.rfind('.') + 1));
  base::Context ctx;
  for (auto _ : state) {
    if (!s.cloudPublic->Verify(input, sig)) return state.SkipWithError("signature");
    auto row = s.st->GrantForPrincipal(ctx, User);
    if (!row || !*row) return state.SkipWithError("grants row");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_BareSignatureAndGrantsRow)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace orvo::auth
