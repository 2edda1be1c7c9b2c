/*
 * Turns the process arguments into one command and its result into the exit status. The commands
 * return errors instead of exiting, so their locals, such as locks and databases, are released
 * before Main returns.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "main/build_stamp.h"
#include "main/commands.h"
#include "main/flags.h"
#include "main/run.h"

namespace orvo::cmd {

CommandChoice ChooseCommand(std::span<const std::string> args) {
  // The empty test must precede the look at the first character. Arguments of an implied "run" are
  // dropped, not passed on.
  if (args.empty() || args[0].empty() || args[0][0] == '-') return {"run", {}};
  // A view into the caller's vector, which must outlive the choice: "claim --token t" leaves two
  // arguments.
  return {args[0], args.subspan(1)};
}

int Main(int argc, char** argv) {
  int64_t startedAtMs = base::NowMs();
  base::Logger log(base::NewStderrHandler({}));
  // With argc 0 the range is empty; otherwise it skips the program name.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  CommandChoice choice = ChooseCommand(args);

  base::Result<void> result;
  if (choice.command == "run") {
    result = runCmd(log, startedAtMs);
  } else if (choice.command == "claim") {
    result = claimCmd(log, choice.args);
  } else if (choice.command == "version") {
    std::fputs((VersionLine(Stamp()) + "\n").c_str(), stdout);
  } else if (choice.command == "dev-scan") {
    result = devScanCmd(log, choice.args);
  } else {
    std::fputs(
        ("unknown command " + base::Quote(choice.command) + " \xE2\x80\x94 want run, claim, or version\n").c_str(),
        stderr);
    return 2;
  }
  if (!result) {
    // Tested before the "fatal" line, or a request for help would be logged as a failure with
    // status 1.
    if (result.error().Is(ErrFlagExit)) return result.error().Code();
    log.Error("fatal", {base::Err(result.error())});
    return 1;
  }
  return 0;
}

}  // namespace orvo::cmd
