/*
 * Produces JSON text in two ways that share the same number and string rules. appendValue walks a
 * finished boost value recursively and appends to one output string, while JSONWriter emits the
 * pieces as its caller names them and works out the commas from two flags. The writer checks
 * neither nesting nor pairing: the caller must match each Begin with its End and follow each key
 * with one value.
 */
#include "base/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace orvo::base {

std::string FormatNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";  // JSON has no such numbers
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent branch, as it would otherwise count as below 1e-6 and print
  // with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": no leading zeros in the exponent.
    auto e = s.find('e');
    // Index e + 2 is the first digit after the exponent's sign; the loop always leaves at least
    // one digit standing.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
      std::size_t digits = e + 2;
      while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    return s;
  }
  // The range left for fixed form keeps the text well inside buf: at most 21 digits before the
  // point below 1e21, or near 1e-6 five zeros and some 17 digits after it.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Per byte: Escaped when a run of plain text stops at it, HTMLEscaped when one of HTML-safe
// text does.
constexpr uint8_t Escaped = 1, HTMLEscaped = 2;
// Bytes from 0x80 up stop a run too, so that they reach the UTF-8 check in AppendJSONString. The
// markup characters get only the HTML bit and so stay plain text in ordinary output.
constexpr std::array<uint8_t, 256> stringBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') t[c] = Escaped | HTMLEscaped;
  for (int c : {'<', '>', '&'}) t[c] = HTMLEscaped;
  return t;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool htmlSafe) {
  static const char* hex = "0123456789abcdef";
  const uint8_t special = htmlSafe ? HTMLEscaped : Escaped;
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs of plain ASCII go out in one append.
    std::size_t plain = i;
    while (plain < s.size() && !(stringBytes[static_cast<unsigned char>(s[plain])] & special)) ++plain;
    // After a run, i stands on the byte that stopped it, which the switch below handles in the
    // same round; a run reaching the end leaves no such byte.
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += htmlSafe ? "\\u003c" : "<"; break;
      case '>': out += htmlSafe ? "\\u003e" : ">"; break;
      case '&': out += htmlSafe ? "\\u0026" : "&"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else if (c < 0x80) {
          out += char(c);
        } else {
          // Text from outside (file names from old disks) may be no valid UTF-8; each invalid
          // byte becomes U+FFFD, so that every document written here parses.
          char32_t cp = 0;
          std::size_t n = DecodeUTF8(s, i, cp);
          if (n == 0) {
            out += "\xEF\xBF\xBD";
          } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
          } else {
            out.append(s.substr(i, n));
          }
          // The loop's own ++i adds the last step: a three-byte character moves i by 2 here, an
          // invalid byte (n is 0) by none, so decoding resumes at the very next byte.
          i += std::max<std::size_t>(n, 1) - 1;
        }
    }
  }
  out += '"';
}

namespace {

template <typename Int>
void appendInteger(std::string& out, Int n) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {

void appendValue(std::string& out, const boost::json::value& v, bool sortKeys, bool htmlSafe) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendInteger(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendInteger(out, v.get_uint64()); break;
    case boost::json::kind::double_: out += FormatNumber(v.get_double()); break;
    case boost::json::kind::string: AppendJSONString(out, v.get_string(), htmlSafe); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e, sortKeys, htmlSafe);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      auto member = [&](const boost::json::key_value_pair& kv, bool first) {
        if (!first) out += ',';
        AppendJSONString(out, kv.key(), htmlSafe);
        out += ':';
        appendValue(out, kv.value(), sortKeys, htmlSafe);
      };
      out += '{';
      if (sortKeys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // Only pointers are sorted, so the value itself keeps its order and no member is copied.
        // Keys within a boost object are unique, so the unstable sort still gives one fixed order.
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (std::size_t i = 0; i < members.size(); ++i) member(*members[i], i == 0);
      } else {
        bool first = true;
        for (const auto& kv : obj) {
          member(kv, first);
          first = false;
        }
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJSON(std::string& out, const boost::json::value& v, bool sortKeys) { appendValue(out, v, sortKeys, false); }

std::string WriteJSON(const boost::json::value& v, bool sortKeys) {
  std::string out;
  out.reserve(256);
  appendValue(out, v, sortKeys, false);
  return out;
}

// The three markup characters can only stand inside strings, where the escapes keep the value
// equal: escaping them there is the whole difference.
std::string WriteJSONHTMLSafe(const boost::json::value& v, bool sortKeys) {
  std::string out;
  out.reserve(256);
  appendValue(out, v, sortKeys, true);
  return out;
}

JSONWriter& JSONWriter::Key(std::string_view k) {
  separate();
  AppendJSONString(out_, k, htmlSafe_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

// For {"a":1,"b":2}: the brace sets first_, so key a gets no comma; the key sets afterKey_, which
// the value 1 uses up in place of a comma; key b finds both flags clear and writes one. Whatever
// adds a key or value must call this exactly once, before its own text.
void JSONWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (!first_) {
    out_ += ',';
  }
  first_ = false;
}

void JSONWriter::BeginObject() {
  separate();
  out_ += '{';
  first_ = true;
}

void JSONWriter::EndObject() {
  out_ += '}';
  // The enclosing container now holds at least this object. Without the reset, an empty object
  // would leave first_ true, and [{},1] would lose its comma.
  first_ = false;
}

void JSONWriter::BeginArray() {
  separate();
  out_ += '[';
  first_ = true;
}

void JSONWriter::EndArray() {
  out_ += ']';
  first_ = false;
}

void JSONWriter::Null() {
  separate();
  out_ += "null";
}

void JSONWriter::Value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JSONWriter::Value(double d) {
  separate();
  out_ += FormatNumber(d);
}

void JSONWriter::Value(std::string_view s) {
  separate();
  AppendJSONString(out_, s, htmlSafe_);
}

// One separate covers the whole value: appendValue sets the commas inside it and leaves the
// writer's flags alone.
void JSONWriter::Value(const boost::json::value& v) {
  separate();
  appendValue(out_, v, false, htmlSafe_);
}

// The qualified name is needed because the member functions of the same name hide the template
// above.
void JSONWriter::appendInteger(int64_t n) { orvo::base::appendInteger(out_, n); }
void JSONWriter::appendInteger(uint64_t n) { orvo::base::appendInteger(out_, n); }

}  // namespace orvo::base
