// JSON output with the number and escaping rules the system's peers expect.
#pragma once

#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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
// A JSON string literal; htmlSafe escapes "<", ">" and "&" as WriteJSONHTMLSafe does.
void AppendJSONString(std::string& out, std::string_view s, bool htmlSafe = false);

// Writes JSON text straight into a string, with the rules above, for replies that would
// otherwise be built as values only to be serialised: the separators come by themselves and
// keys stay in the order written.
class JSONWriter {
 public:
  // htmlSafe: as WriteJSONHTMLSafe, for every string and key.
  explicit JSONWriter(std::string& out, bool htmlSafe = false) : out_(out), htmlSafe_(htmlSafe) {}

  // The next member's key; its value follows.
  JSONWriter& Key(std::string_view k);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  void Null();
  void Value(bool b);
  void Value(double d);
  void Value(std::string_view s);
  void Value(const char* s) { Value(std::string_view(s)); }
  void Value(const std::string& s) { Value(std::string_view(s)); }
  template <std::integral Int>
  requires(!std::same_as<Int, bool>) void Value(Int n) {
    separate();
    if constexpr (std::is_signed_v<Int>) {
      appendInteger(int64_t(n));
    } else {
      appendInteger(uint64_t(n));
    }
  }
  // A value built elsewhere, keys in their own order.
  void Value(const boost::json::value& v);
  template <class T>
  void ValueOrNull(const std::optional<T>& v) {
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  }

 private:
  // The comma before an array element or a member, none before the value after a key.
  void separate();
  void appendInteger(int64_t n);
  void appendInteger(uint64_t n);

  std::string& out_;
  bool htmlSafe_;
  bool first_ = true;      // nothing written yet in the innermost array or object
  bool afterKey_ = false;  // a key was written and waits for its value
};

}  // namespace orvo::base
