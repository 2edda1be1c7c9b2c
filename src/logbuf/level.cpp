/*
 * Turns numeric levels into words through one shared set of bands, so both spellings of a level
 * agree, and builds each component's log file name.
 */
#include "logbuf/level.h"

namespace orvo::logbuf {

namespace {

// Each band runs up to the next named level, so 2 counts as INFO and index 2. The result stays
// within 0 to 4 for every int.
int levelIndex(int level) {
  if (level < base::level::Debug) return 0;
  if (level < base::level::Info) return 1;
  if (level < base::level::Warn) return 2;
  if (level < base::level::Error) return 3;
  return 4;
}

// Both tables must keep the order of levelIndex's results.
constexpr std::array<std::string_view, 5> lowerWords = {"verbose", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 5> upperWords = {"VERBOSE", "DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

std::string_view LevelName(int level) { return lowerWords[levelIndex(level)]; }

std::string_view LevelUpper(int level) { return upperWords[levelIndex(level)]; }

base::Attr ReplaceLevel(const std::vector<std::string>& groups, base::Attr attr) {
  // A level that is not held as an int64_t also passes through unchanged.
  if (!groups.empty() || attr.key != "level") return attr;
  if (const auto* n = std::get_if<int64_t>(&attr.value.data())) return base::Attr("level", LevelUpper(int(*n)));
  return attr;
}

void Verbose(const base::Logger& logger, std::string_view msg, std::initializer_list<base::Attr> attrs) {
  logger.Log(base::level::Verbose, msg, attrs);
}

std::string FileName(std::string_view component) { return "orvo-" + std::string(component) + ".log"; }

}  // namespace orvo::logbuf
