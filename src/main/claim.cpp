/*
 * Claims the server from the command line with a token. claimCmd checks its flags, loads the
 * configuration, takes the data directory's lock and refuses when a credential is already stored;
 * doClaim then does the exchange. doClaim takes no lock and checks no earlier claim itself, so
 * both are its callers' duty; the first-boot claim of the run command uses it too.
 */
#include <chrono>
#include <cstdio>

#include "httplog/curl_transport.h"
#include "main/build_stamp.h"
#include "main/commands.h"
#include "main/data_lock.h"
#include "main/flags.h"
#include "setup/claimer.h"

namespace orvo::cmd {

namespace {

// The cloud web app's host, for the hint of a missing token.
std::string_view appHost() {
  std::string_view url = config::DefaultAppURL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url;
}

}  // namespace

base::Result<void> claimCmd(const base::Logger& log, std::span<const std::string> args) {
  FlagSet flags("claim");
  std::string token, name;
  flags.String("token", &token, "",
               "claim token from " + std::string(config::DefaultAppURL) + "/claim (oc-\xE2\x80\xA6)");
  flags.String("name", &name, "", "server name (default: the configured/host name)");
  if (auto r = ParseFlags(flags, args); !r) return r;
  // Tested before load, so a call without a token leaves the data directory untouched.
  if (token.empty()) return base::Fail("claim: --token is required (get one at " + std::string(appHost()) + "/claim)");

  auto loaded = load(log);
  if (!loaded) return base::Fail(loaded.error());
  // The directory is known only after load. The lock is a local held until this function returns,
  // so a running server makes the command fail here, before the token is used.
  auto dataDirLock = LockDataDir(loaded->cfg->dataDir);
  if (!dataDirLock) return base::Fail(dataDirLock.error());
  config::Config& cfg = *loaded->cfg;
  if (auto cred = cfg.ClaimedCredential())
    return base::Fail("already claimed as " + cred->serverHash + " \xE2\x80\x94 delete the [credential] block in " +
                      cfg.dataDir + "/config.toml to unclaim first");

  // One limit for the whole claim, so that a cloud that does not answer cannot hang the command.
  base::Context ctx = base::Context().WithTimeout(std::chrono::seconds(30));
  if (auto r = doClaim(ctx, log, cfg, loaded->id, token, name); !r) return r;
  std::fputs("claimed \xE2\x80\x94 start the server with: orvo-server\n", stdout);
  return {};
}

base::Result<void> doClaim(const base::Context& ctx, const base::Logger& log, config::Config& cfg,
                           const identity::Identity& id, const std::string& token, const std::string& name) {
  // Both are declared before the Claimer that is given them, so they outlive it.
  httplog::CurlTransport http;
  httplog::CallIDs callIDs;
  // A bare Claimer: no hooks, no setup window; the run command activates the claimed state
  // from the stored credential at its next start.
  setup::Claimer claimer(setup::ClaimerOptions{
      .cfg = cfg, .id = id, .http = http, .callIDs = callIDs, .version = std::string(Stamp().version), .log = log});
  if (auto cred = claimer.Claim(ctx, token, name); !cred) return base::Fail(cred.error());
  return {};
}

}  // namespace orvo::cmd
