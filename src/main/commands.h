// The program's commands and the steps they share: choosing the command, loading configuration
// and identity, and resolving media tool paths.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"

namespace orvo::cmd {

// The process entry: chooses and runs a command and returns the exit status (0 success, 1 failed
// command after a "fatal" line, 2 unknown command or malformed flag).
int Main(int argc, char** argv);

// The command word and its own arguments. No argument, an empty first argument or one that begins
// with "-" choose "run", which takes no arguments.
struct CommandChoice {
  std::string command;
  std::span<const std::string> args;
};
CommandChoice ChooseCommand(std::span<const std::string> args);

// What every command starts from.
struct Loaded {
  std::unique_ptr<config::Config> cfg;
  identity::Identity id;
};

// Sets the umask to owner-only, finds the data directory, loads config.toml and the identity
// (logging when the data directory had to be made owner-only), logs "data dir" and warns about
// each advertise address that is not a private IPv4 address.
base::Result<Loaded> load(const base::Logger& log);

// The claim command: flags token and name.
base::Result<void> claimCmd(const base::Logger& log, std::span<const std::string> args);

// Redeems a claim token once and stores the credential.
base::Result<void> doClaim(const base::Context& ctx, const base::Logger& log, config::Config& cfg,
                           const identity::Identity& id, const std::string& token, const std::string& name);

// The dev-scan command: flags path, title, type, providers and refresh.
base::Result<void> devScanCmd(const base::Logger& log, std::span<const std::string> args);

// A configured tool path unchanged; else the tool found on PATH; else the bare name.
std::string ffTool(const std::string& configured, const std::string& name);

}  // namespace orvo::cmd
