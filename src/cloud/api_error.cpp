/*
 * Turns an answer outside 2xx into a typed error and back: APIErrorOf builds the record from
 * status and body, ToError wraps it with its text, and AsAPIError finds it again by the ErrAPI
 * kind.
 */
#include "cloud/api_error.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/json_read.h"

namespace orvo::cloud {

namespace {

std::string ReasonText(int status) {
  namespace http = boost::beast::http;
  if (status < 0 || status > 999) return "";
  http::status s = http::int_to_status(unsigned(status));
  // Beast's reason text for an unknown code is a placeholder, which would otherwise become the
  // title; 599 gives "" here.
  if (s == http::status::unknown) return "";
  return std::string(http::obsolete_reason(s));
}

}  // namespace

std::string APIError::Text() const {
  std::string out = fmt::format("cloud {} {}: {}", Status, Code, Title);
  if (!Detail.empty()) out += " — " + Detail;
  return out;
}

APIError APIErrorOf(int status, std::string_view body) {
  APIError e{status, "unknown", ReasonText(status), ""};
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return e;
  // Decode into a copy, so a body with one field of the wrong type leaves all defaults.
  APIError decoded = e;
  base::JSONFields f(*doc);
  // A "status" in the body replaces the HTTP one, and Client::WithBearer tests the replaced value
  // for 401.
  f.integer("status", decoded.Status);
  f.text("code", decoded.Code);
  f.text("title", decoded.Title);
  f.text("detail", decoded.Detail);
  return f.result() ? decoded : e;
}

base::Error ToError(APIError e) {
  // Text and status are taken before e is moved into the record.
  std::string text = e.Text();
  int status = e.Status;
  return base::Error::WithRecord(std::move(text), ErrAPI, std::move(e), status);
}

const APIError* AsAPIError(const base::Error& err) { return err.record<APIError>(ErrAPI); }

}  // namespace orvo::cloud
