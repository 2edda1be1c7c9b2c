/*
 * Decodes the JSON bodies of the metadata service into records. Each public decoder calls decode,
 * which parses the text and runs a reader over the value; the readers wrap each object in Fields
 * and pull typed values out by key. Fields throws a Fault on a value of the wrong kind, and decode
 * alone catches it and turns it into a failed Result. Missing keys and null are no faults: they
 * give an absent optional or an empty or zero value. A path is handed down through lists and
 * objects so that a fault names its place.
 */
#include "provider/gen_json.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>

#include "base/text.h"

namespace orvo::provider::gen {

namespace json = boost::json;

namespace {

// The first fault found in a record; it ends decoding.
struct Fault {
  // Place and reason, such as "items[2].year: want an integer, have a text".
  std::string what;
};

// The fields of one JSON object, read by key. A key's path is kept for the fault's text.
class Fields {
 public:
  // A null value leaves obj_ null, and every field then reads as missing. Otherwise obj_ points
  // into v, so the parsed value must outlive this object.
  Fields(const json::value& v, std::string path) : path_(std::move(path)) {
    if (v.is_null()) return;
    obj_ = v.if_object();
    if (!obj_) throw Fault{fmt::format("{}: want an object, have {}", where(), kindOf(v))};
  }

  // A required text that is missing comes out as "" and not as a fault; callers that must tell the
  // two apart use textOr.
  std::string text(std::string_view key) const { return textOr(key).value_or(""); }
  std::optional<std::string> textOr(std::string_view key) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw wrongKind(key, "a text", *v);
    return std::string(v->get_string());
  }
  std::optional<std::string> dateOr(std::string_view key) const {
    auto t = textOr(key);
    if (t && !isDate(*t)) throw Fault{fmt::format("{}: {} is not a YYYY-MM-DD date", at(key), base::Quote(*t))};
    return t;
  }
  int64_t integer(std::string_view key) const { return integerOr(key).value_or(0); }
  // Only numbers held as integers pass: 12 is read, while 12.0 is parsed as a double and is a
  // fault.
  std::optional<int64_t> integerOr(std::string_view key) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    // An unsigned value is taken up to 9223372036854775807; a larger one falls through to the
    // fault and does not wrap to a negative number.
    if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return int64_t(v->get_uint64());
    throw wrongKind(key, "an integer", *v);
  }
  // Whole numbers are accepted too, so a score may come as 7 or 7.5. Missing gives 0.
  float single(std::string_view key) const {
    const json::value* v = find(key);
    if (!v) return 0;
    if (!v->is_number()) throw wrongKind(key, "a number", *v);
    return float(v->to_number<double>());
  }
  // A list of records (or texts) read by each, absent when the key is.
  template <class T, class Each>
  std::optional<std::vector<T>> listOr(std::string_view key, Each each) const {
    const json::value* v = find(key);
    if (!v) return std::nullopt;
    const json::array* arr = v->if_array();
    if (!arr) throw wrongKind(key, "a list", *v);
    std::vector<T> out;
    out.reserve(arr->size());
    // The index goes into the path, so element 3 of "items" is read as "items[3]". A fault in one
    // element ends the whole decoding; there are no partial lists.
    for (std::size_t i = 0; i < arr->size(); ++i) out.push_back(each((*arr)[i], fmt::format("{}[{}]", at(key), i)));
    return out;
  }
  template <class T, class Each>
  std::vector<T> list(std::string_view key, Each each) const {
    return listOr<T>(key, each).value_or(std::vector<T>{});
  }
  Fields object(std::string_view key) const {
    const json::value* v = find(key);
    // Stands in for a missing object, so reads below it give defaults: without "meta", limit,
    // offset and total are all 0.
    static const json::value none;
    return Fields(v ? *v : none, at(key));
  }

 private:
  const json::value* find(std::string_view key) const {
    if (!obj_) return nullptr;
    const json::value* v = obj_->if_contains(key);
    // Null is treated as a missing key here, so the readers above need no null case of their own.
    return v && !v->is_null() ? v : nullptr;
  }
  std::string where() const { return path_.empty() ? "answer" : path_; }
  // At the top level the path is empty and the key stands alone, as "year"; below "items[1]" it
  // becomes "items[1].year".
  std::string at(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  static std::string_view kindOf(const json::value& v) {
    switch (v.kind()) {
      case json::kind::object: return "an object";
      case json::kind::array: return "a list";
      case json::kind::string: return "a text";
      case json::kind::bool_: return "a boolean";
      case json::kind::null: return "null";
      default: return "a number";
    }
  }
  Fault wrongKind(std::string_view key, std::string_view want, const json::value& v) const {
    return Fault{fmt::format("{}: want {}, have {}", at(key), want, kindOf(v))};
  }

  const json::object* obj_ = nullptr;
  std::string path_;
};

// Unlike a record, which reads null as an empty object, a null text in a list is a fault.
std::string textItem(const json::value& v, const std::string& path) {
  if (!v.is_string()) throw Fault{path + ": want a text"};
  return std::string(v.get_string());
}

ExternalId externalId(const json::value& v, const std::string& path) {
  Fields f(v, path);
  return {f.text("id"), f.text("provider")};
}

Rating rating(const json::value& v, const std::string& path) {
  Fields f(v, path);
  return {f.text("provider"), f.single("value"), f.integerOr("votes")};
}

Candidate candidate(const json::value& v, const std::string& path) {
  Fields f(v, path);
  Candidate c;
  c.externalIds = f.listOr<ExternalId>("externalIds", externalId);
  c.guid = f.text("guid");
  c.key = f.text("key");
  c.posterUrl = f.textOr("posterUrl");
  c.score = f.single("score");
  c.summary = f.textOr("summary");
  c.title = f.text("title");
  c.type = f.text("type");
  c.year = f.integerOr("year");
  return c;
}

// Reads both a whole answer, with an empty path, and one entry of a children page, with a path
// such as "items[0]".
Metadata metadata(const json::value& v, const std::string& path) {
  Fields f(v, path);
  Metadata m;
  m.airDate = f.dateOr("airDate");
  m.childCount = f.integerOr("childCount");
  m.contentRating = f.textOr("contentRating");
  m.externalIds = f.listOr<ExternalId>("externalIds", externalId);
  m.genres = f.listOr<std::string>("genres", textItem);
  m.grandparentGuid = f.textOr("grandparentGuid");
  m.guid = f.text("guid");
  m.index = f.integerOr("index");
  m.key = f.text("key");
  m.originalTitle = f.textOr("originalTitle");
  m.parentGuid = f.textOr("parentGuid");
  m.ratings = f.listOr<Rating>("ratings", rating);
  m.releaseDate = f.dateOr("releaseDate");
  m.runtimeMs = f.integerOr("runtimeMs");
  m.sortTitle = f.textOr("sortTitle");
  m.studio = f.textOr("studio");
  m.summary = f.textOr("summary");
  m.tagline = f.textOr("tagline");
  m.title = f.text("title");
  m.type = f.text("type");
  m.year = f.integerOr("year");
  return m;
}

Image image(const json::value& v, const std::string& path) {
  Fields f(v, path);
  Image i;
  i.height = f.integerOr("height");
  i.language = f.textOr("language");
  i.provenance = f.text("provenance");
  i.score = f.single("score");
  i.type = f.text("type");
  i.url = f.text("url");
  i.width = f.integerOr("width");
  return i;
}

// Parses body as one JSON value and reads it with read; a syntax error or a fault fails.
template <class T, class Read>
base::Result<T> decode(std::string_view body, Read read) {
  // With an error code passed, a syntax error is reported through ec and not thrown.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return base::Fail("decode answer: " + ec.message());
  // Checked before reading, because Fields accepts null: a body of just "null" would otherwise
  // decode to an empty record.
  if (!v.is_object()) return base::Fail("decode answer: want an object");
  try {
    // The records own copies of their texts, so they stay valid after v is destroyed on return.
    return read(v);
  } catch (const Fault& f) {
    return base::Fail("decode answer: " + f.what);
  }
}

}  // namespace

// Accepts only a real calendar day in exactly ten characters; the size test comes first and makes
// the fixed indexes below valid.
bool isDate(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  // Gives -1 as soon as a character is no digit, which the range checks below then reject.
  auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not. So "2024-02-29"
  // passes with 28 + 1 days, and "2023-02-29" does not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

base::Result<MatchResponse> decodeMatchResponse(std::string_view body) {
  return decode<MatchResponse>(
      body, [](const json::value& v) { return MatchResponse{Fields(v, "").list<Candidate>("candidates", candidate)}; });
}

base::Result<Metadata> decodeMetadata(std::string_view body) {
  return decode<Metadata>(body, [](const json::value& v) { return metadata(v, ""); });
}

base::Result<ChildrenPage> decodeChildrenPage(std::string_view body) {
  return decode<ChildrenPage>(body, [](const json::value& v) {
    Fields f(v, "");
    Fields meta = f.object("meta");
    return ChildrenPage{f.list<Metadata>("items", metadata),
                        ListMeta{meta.integer("limit"), meta.integer("offset"), meta.integer("total")}};
  });
}

base::Result<ImagesResponse> decodeImagesResponse(std::string_view body) {
  return decode<ImagesResponse>(
      body, [](const json::value& v) { return ImagesResponse{Fields(v, "").list<Image>("images", image)}; });
}

// The status read here is the one written in the body; parse in the client files the problem under
// the HTTP status instead.
base::Result<Problem> decodeProblem(std::string_view body) {
  return decode<Problem>(body, [](const json::value& v) {
    Fields f(v, "");
    return Problem{f.text("code"), f.textOr("detail"), f.integer("status"), f.text("title"), f.text("type")};
  });
}

base::Result<ProviderDescriptor> decodeProviderDescriptor(std::string_view body) {
  return decode<ProviderDescriptor>(body, [](const json::value& v) {
    Fields f(v, "");
    ProviderDescriptor d;
    d.authMode = f.object("auth").text("mode");
    d.features = f.list<std::string>("features", textItem);
    d.guidScheme = f.text("guidScheme");
    d.id = f.text("id");
    d.name = f.text("name");
    // The one list here that stays absent when the key is missing; features and types become empty
    // lists.
    d.orders = f.listOr<std::string>("orders", textItem);
    d.maxLimit = f.object("pagination").integer("maxLimit");
    d.types = f.list<std::string>("types", textItem);
    d.version = f.text("version");
    return d;
  });
}

}  // namespace orvo::provider::gen
