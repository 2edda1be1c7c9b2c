/*
 * Parses JSON text and copies the fields of an object into the caller's variables. JSONFields
 * keeps one error slot, which the readers of nested objects share, so the first fault at any depth
 * silences the reads after it. A caller can therefore read all its fields in a row and ask Outcome
 * once at the end; after a failure, fields read before the fault already hold their new values.
 */
#include "base/json_read.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace orvo::base {

namespace json = boost::json;

Result<json::value> ParseJSON(std::string_view text) {
  json::parser p;
  json::error_code ec;
  // The parser must find one complete document here: text cut short or followed by more is an
  // error. release needs that finished parse, so it comes only after the check.
  std::size_t at = p.write(text.data(), text.size(), ec);
  if (ec) return Fail(fmt::format("invalid JSON at byte {}: {}", at, ec.message()));
  return p.release();
}

namespace {

// The value as an error message shows it: numbers and booleans as written, others by kind.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "text";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
    case json::kind::null: return "null";
    default: return WriteJSON(v);
  }
}

}  // namespace

// obj_ points into v, which must outlive this reader. When v is no object, obj_ stays null and
// Find answers nullptr, while the error waits for Outcome.
JSONFields::JSONFields(const json::value& v) : err_(&ownErr_) {
  if (v.is_object()) obj_ = &v.get_object();
  else wrongType("", "an object", v);
}

// Takes the parent's error slot instead of its own. The kind of v must have been checked already,
// as Object and Objects do.
JSONFields::JSONFields(const json::value& v, std::string path, std::optional<Error>& err)
    : obj_(&v.get_object()), path_(std::move(path)), err_(&err) {}

const json::value* JSONFields::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  const json::value* found = nullptr;
  // The search runs to the end so that a later match replaces an earlier one. A last match of null
  // hides the earlier value: {"name":"a","NAME":null} reads as absent.
  for (const auto& kv : *obj_)
    if (EqualFold(kv.key(), key)) found = &kv.value();
  return found && !found->is_null() ? found : nullptr;
}

std::string JSONFields::pathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void JSONFields::wrongType(const std::string& path, std::string_view want, const json::value& got) {
  if (*err_) return;
  std::string message = fmt::format("want {}, got {}", want, describe(got));
  *err_ = Error(path.empty() ? message : path + ": " + message);
}

void JSONFields::Fail(std::string_view key, std::string_view message) {
  if (!*err_) *err_ = Error(pathOf(key) + ": " + std::string(message));
}

Result<void> JSONFields::Outcome() const {
  // The member Fail hides the function of that name, hence the qualifier.
  if (*err_) return base::Fail(**err_);
  return {};
}

const json::value* JSONFields::checked(std::string_view key, json::kind kind, std::string_view want) {
  if (*err_) return nullptr;
  const json::value* v = Find(key);
  if (!v) return nullptr;
  if (v->kind() != kind) {
    wrongType(pathOf(key), want, *v);
    return nullptr;
  }
  return v;
}

const json::value* JSONFields::checkedInteger(std::string_view key, int64_t lo, int64_t hi) {
  if (*err_) return nullptr;
  const json::value* v = Find(key);
  if (!v) return nullptr;
  if (!v->is_int64() || v->get_int64() < lo || v->get_int64() > hi) {
    // The parser uses the uint64 kind only for integers above the int64 maximum, so those are out
    // of range rather than of the wrong type. Read into an int, 3000000000 is an int64 above
    // 2147483647 and gives "want an integer in range, got 3000000000".
    wrongType(pathOf(key), v->is_int64() || v->is_uint64() ? "an integer in range" : "an integer", *v);
    return nullptr;
  }
  return v;
}

void JSONFields::Text(std::string_view key, std::string& out) {
  if (const json::value* v = checked(key, json::kind::string, "text")) out = v->get_string();
}

void JSONFields::Integer(std::string_view key, int& out) {
  if (const json::value* v = checkedInteger(key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
    out = int(v->get_int64());
}

void JSONFields::Integer(std::string_view key, int64_t& out) {
  if (const json::value* v =
          checkedInteger(key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()))
    out = v->get_int64();
}

void JSONFields::Integer(std::string_view key, std::optional<int>& out) {
  // An absent or null key leaves the optional as it was, so a caller who passes an empty one can
  // tell a missing value from 0.
  if (const json::value* v = checkedInteger(key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()))
    out = int(v->get_int64());
}

void JSONFields::Number(std::string_view key, double& out) {
  if (*err_) return;
  const json::value* v = Find(key);
  if (!v) return;
  // Integers are accepted here as well and converted, so 5 reads as 5.0.
  if (!v->is_number()) return wrongType(pathOf(key), "a number", *v);
  out = v->to_number<double>();
}

void JSONFields::Boolean(std::string_view key, bool& out) {
  if (const json::value* v = checked(key, json::kind::bool_, "true or false")) out = v->get_bool();
}

void JSONFields::Boolean(std::string_view key, std::optional<bool>& out) {
  if (const json::value* v = checked(key, json::kind::bool_, "true or false")) out = v->get_bool();
}

void JSONFields::Texts(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = checked(key, json::kind::array, "a list of text");
  if (!v) return;
  // Items gather in a local list, so a wrong one leaves out untouched: ["a",3] fails at index 1
  // without storing "a". An empty list does replace out, unlike null.
  std::vector<std::string> items;
  const auto& list = v->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return wrongType(pathOf(key) + "[" + std::to_string(i) + "]", "text", list[i]);
    items.emplace_back(list[i].get_string());
  }
  out = std::move(items);
}

}  // namespace orvo::base
