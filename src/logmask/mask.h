// Masking of secrets before URLs, query strings, headers and command lines reach a log line:
// each secret value becomes as many "x" as it has bytes, so a reader still sees which
// parameter was sent and how long it was.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::urls {
class url_view;
}

namespace orvo::logmask {

// A header set: (name, value) pairs; a name may repeat for several values.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "x" once per byte of value; empty stays empty.
std::string Token(std::string_view value);

// An authorization header value with its credentials masked; the scheme word stays visible
// for basic, bearer, digest and token.
std::string Bearer(std::string_view value);

// A raw query string with the values of secret parameters masked (in their encoded form).
std::string Query(std::string_view raw);

// The URL's text with its query and user information masked; "" for an absent URL.
std::string URL(const boost::urls::url_view* u);

// The same for a URL given as text; text that is no URL has the part after "?" masked.
std::string URLString(std::string_view text);

// One header value, masked when the header carries a secret; a Referer keeps only the names of
// its query's parameters.
std::string HeaderValue(std::string_view name, std::string_view value);

// The whole set as one line: names in byte order, "name => v1, v2" joined by " / ".
std::string Headers(const HeaderList& headers);

// A command line's arguments with secrets masked; same length as the input.
std::vector<std::string> Args(const std::vector<std::string>& args);

// A shell-quoted command line of the program and its arguments.
std::string ShellJoin(std::string_view program, const std::vector<std::string>& args);

// The masked command line that job logs print: ShellJoin of program and Args(args).
std::string Command(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvo::logmask
