// JSON output with the number and escaping rules the system's peers expect.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>

namespace orvo::base {

// Integers as integers; other doubles in shortest round-trip decimal form, with an exponent
// only below 1e-6 or from 1e21 up ("1e+21", "1e-7"); NaN and infinities print as null.
std::string FormatNumber(double v);

// Serialises a JSON value. Objects keep their order unless sortKeys, which gives the canonical
// form (keys sorted bytewise at every level). No HTML escaping; U+2028 and U+2029 are escaped;
// each byte that is not part of valid UTF-8 is written as U+FFFD, so the output always parses.
std::string WriteJSON(const boost::json::value& v, bool sortKeys = false);
void AppendJSON(std::string& out, const boost::json::value& v, bool sortKeys = false);
// WriteJSON with "<", ">" and "&" escaped, so that no browser sniffs the text as HTML.
std::string WriteJSONHTMLSafe(const boost::json::value& v, bool sortKeys = false);
// A JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace orvo::base
