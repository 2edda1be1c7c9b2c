#include "main/commands.h"
#include "toolrun/process.h"

namespace orvo::cmd {

std::string ffTool(const std::string& configured, const std::string& name) {
  if (!configured.empty()) return configured;
  // Found on the search path, else the bare name: a run then fails naming the missing tool.
  return toolrun::LookPath(name).value_or(name);
}

}  // namespace orvo::cmd
