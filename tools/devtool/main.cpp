// orvo-devtool: the program's pure cores over the command line, for tests, benchmarks and
// people investigating a playback. Usage: orvo-devtool COMMAND [ARGS...]
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"cues", orvo::devtool::runCues},       {"frag", orvo::devtool::runFrag},     {"decide", orvo::devtool::runDecide},
    {"hwprobe", orvo::devtool::runHWProbe}, {"ffargs", orvo::devtool::runFFArgs},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const Command& c : kCommands)
      if (c.name == argv[1]) return c.run(argc - 1, argv + 1);
  }
  std::fputs("usage: orvo-devtool COMMAND [ARGS...]\ncommands:", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, " %.*s", int(c.name.size()), c.name.data());
  std::fputc('\n', stderr);
  return 2;
}
