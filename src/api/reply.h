// The reply helpers every handler uses: JSON and problem answers, path ids, times, query values
// and capped request bodies.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "listener/http.h"
#include "problem/problem.h"

namespace orvo::api {

// A reply object built as a map: its keys come out in byte order.
using JSONMap = std::map<std::string, boost::json::value, std::less<>>;
boost::json::object SortedObject(JSONMap m);
// The same object with its keys in byte order.
boost::json::object SortedObject(const boost::json::object& o);

// "application/json", the status, then the value with "<", ">" and "&" escaped and a line feed.
void writeJSON(listener::ResponseWriter& w, int status, const boost::json::value& v);
// The same with the keys of every object in byte order, for replies built from records.
void writeSortedJSON(listener::ResponseWriter& w, int status, const boost::json::value& v);
// The same for a reply written as text already (with base::JSONWriter, HTML-safe).
void writeJSONText(listener::ResponseWriter& w, int status, std::string text);

// The plain-text 404 of a path or file that does not exist.
void writeNotFound(listener::ResponseWriter& w);

// The problem body with its content type and status.
void writeProblem(listener::ResponseWriter& w, const problem::Problem& p);

// Sends the file with the HTTP layer's content serving (ranges, conditions, HEAD); a path that
// is no regular file answers 404.
void serveFile(listener::Request& r, listener::ResponseWriter& w, const std::string& path);

// A path id: a decimal 64-bit integer above 0 ("+7" and "007" are 7).
std::optional<int64_t> parseID(std::string_view s);

// Unix milliseconds as RFC 3339 in UTC with whole seconds ("1970-01-01T00:00:00Z" for 0..999).
std::string iso(int64_t ms);

// The first value of the query parameter, decoded; "" when absent.
std::string queryValue(const listener::Request& r, std::string_view name);

// Every value of the query parameter, decoded, in order.
std::vector<std::string> queryValues(const listener::Request& r, std::string_view name);

// A free-text query value (search words): the first value of the parameter, trimmed; control
// characters (U+0000 to U+001F, U+007F) are refused with a 400 naming the parameter.
std::expected<std::string, problem::Problem> freeTextQuery(const listener::Request& r, std::string_view name);

// Request bodies are read whole up to this many bytes unless a route names more.
inline constexpr std::size_t DefaultBodyLimit = 1 << 20;

// The request body, at most limit bytes; ErrBodyTooLarge past it (the route answers its own 400).
base::Result<std::string> readBody(listener::Request& r, std::size_t limit = DefaultBodyLimit);

// The first JSON value of text as an object; JSON null counts as an empty object. Fails for an
// empty text, text that is not JSON and any other value.
std::optional<boost::json::object> decodeObject(std::string_view text);

}  // namespace orvo::api
