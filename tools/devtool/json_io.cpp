#include "json_io.h"

#include <boost/json/value.hpp>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace orvo::devtool {
namespace {

void writeLine(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
}

}  // namespace

int PrintJSON(const boost::json::value& v) {
  writeLine(stdout, base::WriteJSON(v));
  return 0;
}

int PrintError(std::string_view message) {
  writeLine(stderr, message);
  return 1;
}

int PrintUsage(std::string_view usage) {
  writeLine(stderr, "usage: orvo-devtool " + std::string(usage));
  return 2;
}

}  // namespace orvo::devtool
