/*
 * Parses command flags into variables the command owns. String and Bool register a flag and store
 * its default at once, Parse overwrites the targets as it walks the arguments, and ParseFlags
 * turns the outcome into printed text and an exit status. The targets are kept as plain pointers,
 * so they must live until Parse is done.
 */
#include "main/flags.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/text.h"

namespace orvo::cmd {

namespace {

// The words strconv.ParseBool knows.
std::optional<bool> parseBool(std::string_view v) {
  // The match is exact: "tRUE" or "yes" is neither true nor false and makes the flag invalid.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // The default was copied to the target first, because def is moved away here.
  flags_.push_back(Flag{std::move(name), false, target, nullptr, std::move(def), std::move(help)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back(Flag{std::move(name), true, nullptr, target, def ? "true" : "false", std::move(help)});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  // The pointer leads into flags_, so registering another flag can make it dangle.
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// Flags take effect one by one: when a later one is invalid, the earlier ones have already changed
// their targets. A repeated flag keeps its last value.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  auto invalid = [&](std::string msg) {
    error_ = std::move(msg);
    return Outcome::Invalid;
  };
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" counts as an ordinary argument and stops the parsing like any word without a
    // dash.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    ++i;
    std::string_view name = arg.substr(dashes);
    // Rejects "---x", whose name would be "-x", and "-=v", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return invalid("bad flag syntax: " + std::string(arg));
    // Optional, to tell "-name=" with an empty value from "-name" with none.
    std::optional<std::string_view> value;
    // Splits at the first "=" only: "--a=b=c" sets a to "b=c".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no such flag is registered, so a command may define its own "h" or
      // "help".
      if (name == "h" || name == "help") return Outcome::Help;
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    if (f->isBool) {
      // A bare boolean does not take the next word: "-refresh false" sets true, and "false" then
      // stops the parsing.
      if (!value) {
        *f->flag = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return invalid("invalid boolean value " + base::Quote(*value) + " for -" + f->name + ": parse error");
      *f->flag = *b;
      continue;
    }
    if (!value) {
      if (i == args.size()) return invalid("flag needs an argument: -" + f->name);
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[i++];
    }
    *f->text = std::string(*value);
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + command_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->isBool ? "" : " string") + "\n    \t" + f->help;
    // A default of false or empty text is not shown.
    if (f->isBool ? f->def == "true" : !f->def.empty())
      out += " (default " + (f->isBool ? f->def : base::Quote(f->def)) + ")";
    out += "\n";
  }
  return out;
}

base::Result<void> ParseFlags(FlagSet& flags, std::span<const std::string> args) {
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Ok: return {};
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      return base::Fail(base::Error("help requested", &ErrFlagExit, 0));
    case FlagSet::Outcome::Invalid:
      std::fputs((flags.Error() + "\n" + flags.Usage()).c_str(), stderr);
      return base::Fail(base::Error(flags.Error(), &ErrFlagExit, 2));
  }
  return {};
}

}  // namespace orvo::cmd
