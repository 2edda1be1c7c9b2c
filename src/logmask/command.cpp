/*
 * Masks secrets in a command line's arguments and joins them into one shell-quoted string for the
 * log. Args picks a rule for each argument from its text and the argument before it: a header
 * block, a URL or a key=value pair. Command runs that masking first and hands the result to
 * ShellJoin, which only quotes.
 */
#include <array>

#include "base/text.h"
#include "logmask/mask.h"
#include "logmask/text.h"

namespace orvo::logmask {

namespace {

// Endings of an argument's key that mark its value as secret, checked in this order.
constexpr std::array<std::string_view, 8> secretArgSuffixes = {"token",  "secret",  "password", "passwd",
                                                               "apikey", "api_key", "_key",     "-key"};

constexpr std::string_view shellSpecial = " \t\n'\"\\$`&|;<>()[]{}*?#~!";

bool secretArgKey(std::string_view key) {
  std::string lower = Lower(key);
  for (std::string_view suffix : secretArgSuffixes) {
    if (lower.ends_with(suffix)) return true;
    // Strips the leading separator, so the suffix "_key" also matches the whole key "key".
    // "stream_key" matches by its ending, while "monkey" matches neither way.
    std::string_view bare = suffix.substr(std::min(suffix.find_first_not_of("_-"), suffix.size()));
    if (lower == bare) return true;
  }
  return false;
}

// key=value with a secret key gets its value masked; "-x=y" flags are left alone.
std::string maskAssignment(const std::string& arg) {
  auto eq = arg.find('=');
  // An assignment with nothing after the "=" has no value to mask.
  if (eq == std::string::npos || eq + 1 == arg.size() || arg.starts_with('-')) return arg;
  std::string_view key(arg.data(), eq);
  if (!secretArgKey(key)) return arg;
  return std::string(key) + "=" + Token(std::string_view(arg).substr(eq + 1));
}

// ffmpeg's -headers value: "Name: value\r\n" lines.
std::string maskHeaderBlock(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  bool first = true;
  for (std::string_view line : Split(block, '\n')) {
    if (!first) out += '\n';
    first = false;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view rest = line.substr(colon + 1);
      // Sets the line's trailing "\r" apart so that it is neither masked nor counted: for "Cookie:
      // ab\r", rest is " ab\r", end is 3 and the result is "Cookie: xx\r". When rest holds nothing
      // but "\r", end is 0.
      std::size_t end = rest.find_last_not_of('\r');
      end = end == std::string_view::npos ? 0 : end + 1;
      std::string_view value = base::TrimSpace(rest.substr(0, end));
      std::string masked = HeaderValue(base::TrimSpace(name), value);
      if (masked != value) {
        out.append(name);
        out += ": ";
        out += masked;
        out.append(rest.substr(end));
        continue;
      }
    }
    // Lines without a colon or without a secret go out byte for byte, with their original spacing.
    out.append(line);
  }
  return out;
}

std::string shellQuote(std::string_view arg) {
  if (arg.empty()) return "''";
  if (arg.find_first_of(shellSpecial) == std::string_view::npos) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::vector<std::string> Args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested first, so whatever follows -headers is taken as its value, even if it looks like a
    // URL or an assignment.
    if (i > 0 && args[i - 1] == "-headers") {
      out.push_back(maskHeaderBlock(arg));
    } else if (arg == "-headers") {
      out.push_back(arg);
    } else if (arg.find("://") != std::string::npos) {
      out.push_back(URLString(arg));
    } else {
      out.push_back(maskAssignment(arg));
    }
  }
  return out;
}

std::string ShellJoin(std::string_view program, const std::vector<std::string>& args) {
  std::string out = shellQuote(program);
  for (const std::string& arg : args) {
    out += ' ';
    out += shellQuote(arg);
  }
  return out;
}

std::string Command(std::string_view program, const std::vector<std::string>& args) {
  return ShellJoin(program, Args(args));
}

}  // namespace orvo::logmask
