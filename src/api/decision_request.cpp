/*
 * Turns the JSON body of a playback decision request into typed records, and the constraints
 * object back into JSON. The body is decoded to an object, its members are read through a small
 * reader that remembers the first type error, and the nested constraints then pass through a
 * reader of their own. Type errors are checked once, after the reads and before the values are
 * used. Only JSON types and required members are judged here; neither Decode calls the Valid
 * methods of the protocol and subtitle mode.
 */
#include "api/decision_request.h"

#include <limits>

#include "api/reply.h"
#include "base/json.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

// Reads the members one by one; the first failure is kept and later reads do nothing.
class Reader {
 public:
  explicit Reader(const json::object& o) : o_(o) {}

  // The value of key when present and not null.
  const json::value* find(std::string_view key) {
    const json::value* v = o_.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void text(std::string_view key, std::optional<std::string>& out) {
    if (auto* v = find(key)) {
      if (v->is_string()) out = std::string(v->get_string());
      else fail(key);
    }
  }
  // The value must be a whole number within int: 3000000000 fits int64 but exceeds 2147483647, so
  // it fails as a wrong type instead of being cut, and a floating-point value fails too.
  void integer(std::string_view key, std::optional<int>& out) {
    if (auto* v = find(key)) {
      if (v->is_int64() && v->get_int64() >= std::numeric_limits<int>::min() &&
          v->get_int64() <= std::numeric_limits<int>::max()) {
        out = int(v->get_int64());
      } else if (v->is_uint64() && v->get_uint64() <= uint64_t(std::numeric_limits<int>::max())) {
        out = int(v->get_uint64());
      } else {
        fail(key);
      }
    }
  }
  void boolean(std::string_view key, std::optional<bool>& out) {
    if (auto* v = find(key)) {
      if (v->is_bool()) out = v->get_bool();
      else fail(key);
    }
  }
  void object(std::string_view key, std::optional<json::object>& out) {
    if (auto* v = find(key)) {
      if (v->is_object()) out = v->get_object();
      else fail(key);
    }
  }
  // Reads after a failure still fill their targets, so callers must test this before they use any
  // value.
  base::Result<void> result() const {
    if (bad_.empty()) return {};
    return base::Fail("decision request: " + bad_ + " has the wrong type");
  }

 private:
  void fail(std::string_view key) {
    if (bad_.empty()) bad_ = key;
  }
  const json::object& o_;
  std::string bad_;
};

// Must name each key that Decode reads; one left out would fill its member and be kept in
// AdditionalProperties as well.
constexpr std::string_view kConstraintKeys[] = {"maxBitrateKbps",      "maxResolution", "directPlay",
                                                "directStream",        "decodeFailed",  "audioStreamIndex",
                                                "subtitleStreamIndex", "subtitleMode"};

}  // namespace

std::pair<json::value, bool> DecisionRequestConstraints::Get(std::string_view key) const {
  // The flag tells a missing key from a kept JSON null, which comes back as null with true.
  if (!AdditionalProperties) return {nullptr, false};
  auto it = AdditionalProperties->find(key);
  if (it == AdditionalProperties->end()) return {nullptr, false};
  return {it->second, true};
}

void DecisionRequestConstraints::Set(std::string_view key, json::value v) {
  if (!AdditionalProperties) AdditionalProperties.emplace();
  (*AdditionalProperties)[std::string(key)] = std::move(v);
}

base::Result<DecisionRequestConstraints> DecisionRequestConstraints::Decode(const json::object& o) {
  DecisionRequestConstraints c;
  Reader r(o);
  r.integer("maxBitrateKbps", c.MaxBitrateKbps);
  r.integer("maxResolution", c.MaxResolution);
  r.boolean("directPlay", c.DirectPlay);
  r.boolean("directStream", c.DirectStream);
  r.boolean("decodeFailed", c.DecodeFailed);
  r.integer("audioStreamIndex", c.AudioStreamIndex);
  r.integer("subtitleStreamIndex", c.SubtitleStreamIndex);
  std::optional<std::string> mode;
  r.text("subtitleMode", mode);
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  if (mode) c.SubtitleMode = DecisionRequestConstraintsSubtitleMode{*mode};
  // A known key sent as null is neither stored in its member nor kept, so Encode drops it; an
  // unknown key sent as null is kept and comes back as null.
  for (const auto& kv : o) {
    bool known = false;
    for (std::string_view k : kConstraintKeys) known = known || kv.key() == k;
    if (!known) c.Set(kv.key(), kv.value());
  }
  return c;
}

json::object DecisionRequestConstraints::Encode() const {
  JSONMap m;
  // Kept keys go in first, so a typed member wins over a key of the same name added through Set.
  if (AdditionalProperties)
    for (const auto& [k, v] : *AdditionalProperties) m[k] = v;
  if (MaxBitrateKbps) m["maxBitrateKbps"] = *MaxBitrateKbps;
  if (MaxResolution) m["maxResolution"] = *MaxResolution;
  if (DirectPlay) m["directPlay"] = *DirectPlay;
  if (DirectStream) m["directStream"] = *DirectStream;
  if (DecodeFailed) m["decodeFailed"] = *DecodeFailed;
  if (AudioStreamIndex) m["audioStreamIndex"] = *AudioStreamIndex;
  if (SubtitleStreamIndex) m["subtitleStreamIndex"] = *SubtitleStreamIndex;
  if (SubtitleMode) m["subtitleMode"] = SubtitleMode->Value;
  return SortedObject(std::move(m));
}

base::Result<DecisionRequest> DecisionRequest::Decode(std::string_view body) {
  auto o = decodeObject(body);
  if (!o) return base::Fail("decision request: the body is no JSON object");
  DecisionRequest req;
  Reader r(*o);
  std::optional<std::string> item, protocol;
  std::optional<json::object> constraints;
  r.text("itemId", item);
  r.text("protocol", protocol);
  r.text("partId", req.PartID);
  r.text("mediaId", req.MediaID);
  r.object("profile", req.Profile);
  r.object("constraints", constraints);
  // Tested before the required members, so an itemId of 5 is reported as a wrong type and not as
  // missing.
  if (auto ok = r.result(); !ok) return std::unexpected(ok.error());
  if (!item || !protocol) return base::Fail("decision request: itemId and protocol are required");
  req.ItemID = *item;
  req.Protocol.Value = *protocol;
  if (constraints) {
    auto c = DecisionRequestConstraints::Decode(*constraints);
    if (!c) return std::unexpected(c.error());
    req.Constraints = std::move(*c);
  }
  return req;
}

}  // namespace orvo::api
