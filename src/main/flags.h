// Named command flags in the common form: one or two dashes, "-name=value" or "-name value",
// a bare boolean flag meaning true; parsing stops at the first argument that is not a flag.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvo::cmd {

// A command that ended at its flags: code() is the exit status (0 after the help flag, 2 after a
// malformed or unknown flag). The text is already on standard error; main prints no "fatal" line.
inline constexpr base::Sentinel ErrFlagExit{"flag parsing ended the command"};

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Invalid };

  explicit FlagSet(std::string command) : command_(std::move(command)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  // Sets the targets from args. On Invalid, error() holds the reason.
  Outcome Parse(std::span<const std::string> args);
  const std::string& Error() const { return error_; }
  // The arguments after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }
  // Each flag (sorted by name) with its help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string help;
  };
  Flag* find(std::string_view name);

  std::string command_;
  std::vector<Flag> flags_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Parses for a command: the help flag writes the usage to standard error and ends with status 0;
// a bad flag writes the error and the usage and ends with status 2 (both as ErrFlagExit).
base::Result<void> ParseFlags(FlagSet& flags, std::span<const std::string> args);

}  // namespace orvo::cmd
