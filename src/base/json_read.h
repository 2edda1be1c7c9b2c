// Reading JSON documents into records by lenient rules: object keys match field names without
// regard to letter case (the last matching key wins), unknown keys are ignored, an absent key or
// null leaves a field as it is, and a value of the wrong type fails the whole document.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvo::base {

// Parses one JSON document; the error says what is wrong and at which byte.
Result<boost::json::value> ParseJSON(std::string_view text);

// The fields of one JSON object. Each read stores the field's value into a record field; the
// first value of a wrong type is remembered as the error (naming its path, e.g.
// "codecLimits[0].maxLevel"), and every later read does nothing.
class JSONFields {
 public:
  // The fields of v, which must be an object.
  explicit JSONFields(const boost::json::value& v);
  JSONFields(const JSONFields&) = delete;
  JSONFields& operator=(const JSONFields&) = delete;

  // The value of key, or nullptr when it is absent or null.
  const boost::json::value* Find(std::string_view key) const;
  // Whether key holds a value other than null.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  void Text(std::string_view key, std::string& out);
  // Integers take JSON integers only: 5.1 and 5.0 fail, as does a value out of the field's range.
  void Integer(std::string_view key, int& out);
  void Integer(std::string_view key, int64_t& out);
  void Integer(std::string_view key, std::optional<int>& out);
  void Number(std::string_view key, double& out);
  void Boolean(std::string_view key, bool& out);
  void Boolean(std::string_view key, std::optional<bool>& out);
  void Texts(std::string_view key, std::vector<std::string>& out);

  // Reads the object at key with fill(JSONFields&).
  template <class Fill>
  void Object(std::string_view key, Fill&& fill) {
    if (const boost::json::value* v = checked(key, boost::json::kind::object, "an object")) {
      JSONFields inner(*v, pathOf(key), *err_);
      fill(inner);
    }
  }
  // Reads the list of objects at key, one new element per object, each with fill(JSONFields&, T&).
  template <class T, class Fill>
  void Objects(std::string_view key, std::vector<T>& out, Fill&& fill) {
    const boost::json::value* v = checked(key, boost::json::kind::array, "a list");
    if (!v) return;
    out.clear();
    const auto& list = v->get_array();
    for (std::size_t i = 0; i < list.size() && !*err_; ++i) {
      std::string path = pathOf(key) + "[" + std::to_string(i) + "]";
      if (!list[i].is_object()) {
        wrongType(path, "an object", list[i]);
        return;
      }
      JSONFields inner(list[i], std::move(path), *err_);
      fill(inner, out.emplace_back());
    }
  }

  // Records an error of the caller's own about key (the first error is kept).
  void Fail(std::string_view key, std::string_view message);
  // The first error met, if any.
  Result<void> Outcome() const;

 private:
  JSONFields(const boost::json::value& v, std::string path, std::optional<Error>& err);
  // The value of key when no error is pending, it is present, and of the kind wanted; records a
  // type error otherwise (absent and null give nullptr without an error).
  const boost::json::value* checked(std::string_view key, boost::json::kind kind, std::string_view want);
  const boost::json::value* checkedInteger(std::string_view key, int64_t lo, int64_t hi);
  std::string pathOf(std::string_view key) const;
  void wrongType(const std::string& path, std::string_view want, const boost::json::value& got);

  const boost::json::object* obj_ = nullptr;
  std::string path_;
  std::optional<Error> ownErr_;
  std::optional<Error>* err_;
};

}  // namespace orvo::base
