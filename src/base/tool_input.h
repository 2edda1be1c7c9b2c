// A file handed to a child tool as a descriptor it inherits rather than by a name a link could
// re-point, and how the server's own words (log lines, errors) keep naming it by its path.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo::base {

// A descriptor a tool inherits and opens as ToolInputPath(Fd), and the path that names it.
struct ToolInput {
  int Fd = -1;
  std::string Name;
};

// The name under which a tool that inherits fd opens that very file: "/proc/self/fd/N".
std::string ToolInputPath(int fd);

// The text with every input's ToolInputPath put back as its Name, so that a command line or a
// tool's words read as they would had the tool been given the path ("/proc/self/fd/1" is no
// part of "/proc/self/fd/12").
std::string NameToolInputs(std::string_view text, std::span<const ToolInput> inputs);

}  // namespace orvo::base
