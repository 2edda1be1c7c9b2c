/*
 * Rewrites descriptor paths in a text back to file names, one input after another, each pass
 * working on what the last one left.
 */
#include "base/tool_input.h"

namespace orvo::base {

std::string ToolInputPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string NameToolInputs(std::string_view text, std::span<const ToolInput> inputs) {
  std::string out(text);
  for (const ToolInput& in : inputs) {
    const std::string tool = ToolInputPath(in.Fd);
    std::string named;
    std::string_view rest = out;
    for (std::size_t hit; (hit = rest.find(tool)) != std::string_view::npos;) {
      std::size_t end = hit + tool.size();
      // A digit after the match means a longer descriptor number, so that match is copied
      // unchanged.
      bool whole = end == rest.size() || rest[end] < '0' || rest[end] > '9';
      named.append(rest.substr(0, hit)).append(whole ? std::string_view(in.Name) : rest.substr(hit, tool.size()));
      rest.remove_prefix(end);
    }
    named.append(rest);
    // rest points into out until here, which is why the result grows in a separate string.
    out = std::move(named);
  }
  return out;
}

}  // namespace orvo::base
