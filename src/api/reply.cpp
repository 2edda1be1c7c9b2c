/*
 * Writes the API's replies and turns request text into checked values. The JSON writers all end in
 * writeJSONText, which sets the headers before the status and hands the text over for sending;
 * problems and the plain 404 write their own short bodies. On the way in, a query string that
 * cannot be parsed reads as one without parameters. Ids and bodies come back as none or an error,
 * not as an answer, so the route picks the reply.
 */
#include "api/reply.h"

#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse_query.hpp>

#include "base/json.h"
#include "base/text.h"
#include "listener/text_body.h"

namespace orvo::api {

// Passing through the map sorts this level only; nested objects keep the order they had.
boost::json::object SortedObject(const boost::json::object& o) {
  JSONMap m;
  for (const auto& kv : o) m.emplace(kv.key(), kv.value());
  return SortedObject(std::move(m));
}

// A Boost.JSON object keeps insertion order, so filling it from the sorted map is what puts its
// keys in byte order.
boost::json::object SortedObject(JSONMap m) {
  boost::json::object o;
  o.reserve(m.size());
  for (auto& [k, v] : m) o.emplace(k, std::move(v));
  return o;
}

void writeJSONText(listener::ResponseWriter& w, int status, std::string text) {
  // Added before the length is taken: a text of 10 bytes is announced and sent as 11.
  text += '\n';
  w.Header().Set("Content-Type", "application/json");
  // The reply is whole: its length lets it go out in one piece, without chunk framing.
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  // A long reply waits for its client on the connection: the handler and what it built go now.
  (void)listener::SendText(w, std::move(text));
}

void writeJSON(listener::ResponseWriter& w, int status, const boost::json::value& v) {
  writeJSONText(w, status, base::WriteJSONHTMLSafe(v));
}

void writeSortedJSON(listener::ResponseWriter& w, int status, const boost::json::value& v) {
  writeJSONText(w, status, base::WriteJSONHTMLSafe(v, true));
}

void writeNotFound(listener::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

void writeProblem(listener::ResponseWriter& w, const problem::Problem& p) {
  w.Header().Set("Content-Type", problem::ContentType);
  w.WriteHeader(p.status);
  (void)w.Write(p.JSON() + "\n");
}

std::optional<int64_t> parseID(std::string_view s) {
  auto n = base::ParseDecimal(s);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::string iso(int64_t ms) {
  // Division rounds toward zero, so -1500 gives -1 with a remainder of -500, and the step below
  // makes it -2.
  int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;  // toward the past, so -1 ms is the second before the epoch
  return base::FormatRFC3339(seconds);
}

std::string queryValue(const listener::Request& r, std::string_view name) {
  auto params = boost::urls::parse_query(r.query);
  if (!params) return "";
  // Form encoding: "a+b" decodes to "a b", and a real plus has to come as "a%2Bb".
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  // The first match ends the search even without a value, so "q&q=x" gives "".
  for (auto p : *params)
    if (p.key.decode(form) == name) return p.has_value ? p.value.decode(form) : "";
  return "";
}

std::vector<std::string> queryValues(const listener::Request& r, std::string_view name) {
  std::vector<std::string> out;
  auto params = boost::urls::parse_query(r.query);
  if (!params) return out;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (auto p : *params)
    if (p.key.decode(form) == name) out.push_back(p.has_value ? p.value.decode(form) : "");
  return out;
}

std::expected<std::string, problem::Problem> freeTextQuery(const listener::Request& r, std::string_view name) {
  // Trimmed before the check, so whitespace cut from the ends cannot cause a refusal.
  std::string v(base::TrimSpace(queryValue(r, name)));
  // The bytes are read as unsigned; as signed chars, the bytes of UTF-8 letters could be negative
  // and fall below 0x20.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(
          problem::New(400, "validation_failed", std::string(name) + " must not contain control characters")
              .WithField(std::string(name)));
  return v;
}

base::Result<std::string> readBody(listener::Request& r, std::size_t limit) { return r.ReadAll(limit); }

std::optional<boost::json::object> decodeObject(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // Parsing stops after the first value; what follows it is never read.
  p.write_some(text.data(), text.size(), ec);
  // Tells the parser that no more text comes: a bare number such as 12 is complete only then, and
  // a cut-off object fails here.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  boost::json::value v = p.release();
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

}  // namespace orvo::api
